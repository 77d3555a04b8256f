"""Real SQL Server and Oracle servers elsewhere, named by an environment variable.

    PELK_TEST_MSSQL=mssql://user:password@host:1433/database?encrypt=require&trustServerCertificate=true
    PELK_TEST_ORACLE=oracle://user:password@host:1521/service?odbcDriver=Oracle%2023%20ODBC%20driver

The query may set the datasource's encrypt, caFile and trustServerCertificate
and the runtime option odbcDriver; user and password are percent-decoded.
Without the variable the tests of that kind are skipped.
"""
import os
import urllib.parse

import pytest

from odbc_client import Connection


class RealServer:
    def __init__(self, kind, url):
        u = urllib.parse.urlsplit(url)
        if u.scheme != kind or not u.hostname:
            raise ValueError(f"{kind} server URL {url!r}: expected {kind}://user:password@host:port/database")
        query = dict(urllib.parse.parse_qsl(u.query))
        self.kind = kind
        self.host = u.hostname
        self.port = u.port or (1433 if kind == "mssql" else 1521)
        self.login = urllib.parse.unquote(u.username or "")
        self.password = urllib.parse.unquote(u.password or "")
        self.database = u.path.lstrip("/")
        self.driver = query.pop("odbcDriver", "FreeTDS" if kind == "mssql" else "Oracle 23 ODBC driver")
        self.settings = {}
        for key in ("encrypt", "caFile"):
            if key in query:
                self.settings[key] = query[key]
        if query.get("trustServerCertificate", "").lower() == "true":
            self.settings["trustServerCertificate"] = True

    def datasource(self, name, schema, **extra):
        ds = {"name": name, "dbType": self.kind, "host": self.host, "port": self.port, "login": self.login,
              "password": self.password, "dbName": self.database, "parsingSchema": schema, "minCons": 1,
              "maxCons": 4, "dmlEnabled": True, "runtimeOptions": {"odbcDriver": self.driver}, **self.settings}
        ds.update(extra)
        return ds

    def connect(self):
        """A connection of the test's own, to prepare and check the database."""
        def braced(v):
            return "{" + v.replace("}", "}}") + "}"

        if self.kind == "oracle":
            dbq = f"//{self.host}:{self.port}/{self.database}"
            return Connection(f"DRIVER={braced(self.driver)};DBQ={dbq};UID={braced(self.login)};"
                              f"PWD={braced(self.password)}")
        off = self.settings.get("encrypt") == "off"
        if "freetds" in self.driver.lower():
            return Connection(f"DRIVER={{{self.driver}}};SERVER={self.host};PORT={self.port};"
                              f"DATABASE={self.database};UID={self.login};PWD={{{self.password}}};"
                              f"Encryption={'off' if off else 'require'}")
        return Connection(f"DRIVER={braced(self.driver)};SERVER=tcp:{self.host},{self.port};"
                          f"DATABASE={braced(self.database)};UID={braced(self.login)};PWD={braced(self.password)};"
                          f"Encrypt={'no' if off else 'yes'};TrustServerCertificate=yes")


def real_server(kind, variable):
    """The server the variable names; the test is skipped without one."""
    url = os.environ.get(variable)
    if not url:
        pytest.skip(f"{variable} names no {kind} server (see the README: tests against your own servers)")
    return RealServer(kind, url)
