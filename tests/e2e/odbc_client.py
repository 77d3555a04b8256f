"""A small ODBC client over unixODBC (ctypes), for preparing and checking
real servers from the end-to-end tests: run statements, read rows as text.

Only what the tests need: one connection, statements without parameters or
with text parameters, every cell read as text (NULL as None).
"""
import ctypes

_odbc = ctypes.CDLL("libodbc.so.2")

_H = ctypes.c_void_p
_LEN = ctypes.c_int64  # SQLLEN and SQLULEN on 64-bit unixODBC
for _name, _args in {
    "SQLAllocHandle": [ctypes.c_short, _H, ctypes.POINTER(_H)],
    "SQLSetEnvAttr": [_H, ctypes.c_int, _H, ctypes.c_int],
    "SQLDriverConnectW": [_H, _H, ctypes.c_char_p, ctypes.c_short, _H, ctypes.c_short, _H, ctypes.c_ushort],
    "SQLGetDiagRecW": [ctypes.c_short, _H, ctypes.c_short, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                       ctypes.c_char_p, ctypes.c_short, ctypes.POINTER(ctypes.c_short)],
    "SQLBindParameter": [_H, ctypes.c_ushort, ctypes.c_short, ctypes.c_short, ctypes.c_short, _LEN, ctypes.c_short,
                         ctypes.c_char_p, _LEN, ctypes.POINTER(_LEN)],
    "SQLExecDirectW": [_H, ctypes.c_char_p, ctypes.c_int],
    "SQLMoreResults": [_H],
    "SQLNumResultCols": [_H, ctypes.POINTER(ctypes.c_short)],
    "SQLFetch": [_H],
    "SQLGetData": [_H, ctypes.c_ushort, ctypes.c_short, ctypes.c_char_p, _LEN, ctypes.POINTER(_LEN)],
    "SQLFreeHandle": [ctypes.c_short, _H],
    "SQLDisconnect": [_H],
}.items():
    getattr(_odbc, _name).argtypes = _args

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_NTS = -3
SQL_NO_DATA = 100
SQL_NULL_DATA = -1
SQL_C_WCHAR, SQL_WVARCHAR = -8, -9
SQL_PARAM_INPUT = 1
SQL_DRIVER_NOPROMPT = 0
SQL_NO_TOTAL = -4


def _ok(rc):
    return rc in (0, 1)


def _wide(text):
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


class OdbcError(Exception):
    pass


class Connection:
    def __init__(self, connection_string):
        self.env = ctypes.c_void_p()
        self.dbc = ctypes.c_void_p()
        _odbc.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env))
        _odbc.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3, 0)
        _odbc.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc))
        text = _wide(connection_string)
        rc = _odbc.SQLDriverConnectW(self.dbc, None, text, SQL_NTS, None, 0, None, SQL_DRIVER_NOPROMPT)
        if not _ok(rc):
            raise OdbcError("connect: " + self._diagnostics(SQL_HANDLE_DBC, self.dbc))

    def _diagnostics(self, kind, handle):
        out = []
        state = ctypes.create_string_buffer(12)
        native = ctypes.c_int()
        message = ctypes.create_string_buffer(4096)
        length = ctypes.c_short()
        i = 1
        while _ok(_odbc.SQLGetDiagRecW(kind, handle, i, state, ctypes.byref(native), message, 2000,
                                       ctypes.byref(length))):
            out.append(message.raw[: length.value * 2].decode("utf-16-le", "replace"))
            i += 1
        return "; ".join(out) or "no diagnostics"

    def _run(self, sql, params):
        stmt = ctypes.c_void_p()
        _odbc.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt))
        keep = []
        for i, p in enumerate(params, 1):
            buf = _wide(p)
            ind = _LEN(len(buf.raw) - 2)
            keep += [buf, ind]
            _odbc.SQLBindParameter(stmt, i, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, max(len(p), 1), 0, buf,
                                   len(buf.raw), ctypes.byref(ind))
        rc = _odbc.SQLExecDirectW(stmt, _wide(sql), SQL_NTS)
        if not _ok(rc) and rc != SQL_NO_DATA:
            error = self._diagnostics(SQL_HANDLE_STMT, stmt)
            _odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt)
            raise OdbcError(f"{sql[:200]}: {error}")
        return stmt, keep

    def execute(self, sql, *params):
        stmt, _ = self._run(sql, params)
        while _ok(_odbc.SQLMoreResults(stmt)):
            pass
        _odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    def rows(self, sql, *params):
        stmt, _ = self._run(sql, params)
        cols = ctypes.c_short()
        _odbc.SQLNumResultCols(stmt, ctypes.byref(cols))
        out = []
        while _ok(_odbc.SQLFetch(stmt)):
            row = []
            for c in range(1, cols.value + 1):
                data = b""
                while True:
                    buf = ctypes.create_string_buffer(65536)
                    ind = _LEN()
                    rc = _odbc.SQLGetData(stmt, c, SQL_C_WCHAR, buf, len(buf), ctypes.byref(ind))
                    if rc == SQL_NO_DATA or not _ok(rc):
                        break
                    if ind.value == SQL_NULL_DATA:
                        data = None
                        break
                    room = len(buf) - 2
                    whole = ind.value != SQL_NO_TOTAL and ind.value <= room
                    data += buf.raw[: ind.value if whole else room]
                    if whole:
                        break
                row.append(None if data is None else data.decode("utf-16-le"))
            out.append(row)
        _odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt)
        return out

    def close(self):
        _odbc.SQLDisconnect(self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_ENV, self.env)
