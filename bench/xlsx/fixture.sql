-- 1 000 000 rows x 8 columns: integers, doubles, texts, dates, nulls.
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE bench(id INTEGER, amount REAL, name TEXT, note TEXT, day DATE, at DATETIME, qty BIGINT, extra TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO bench
SELECT i,
       i * 1.25 + 0.5,
       'customer ' || (i % 9973),
       CASE WHEN i % 7 = 0 THEN NULL ELSE 'order note number ' || i || ' with some text' END,
       date('2020-01-01', '+' || (i % 1500) || ' days'),
       datetime('2020-01-01 08:00:00', '+' || (i * 37) || ' seconds'),
       i % 1000,
       NULL
FROM n;
