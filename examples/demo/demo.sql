-- The demo shop: customers, products and about 10 000 orders.
PRAGMA journal_mode = WAL;
BEGIN;

CREATE TABLE customers (
  id         INTEGER PRIMARY KEY,
  name       TEXT NOT NULL,
  email      TEXT,
  city       TEXT,
  country    TEXT NOT NULL,
  created_at DATE NOT NULL
);

CREATE TABLE products (
  id       INTEGER PRIMARY KEY,
  sku      TEXT NOT NULL UNIQUE,
  title    TEXT NOT NULL,
  category TEXT NOT NULL,
  price    DECIMAL(10,2) NOT NULL,
  weight   REAL
);

CREATE TABLE orders (
  id          INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  product_id  INTEGER NOT NULL REFERENCES products(id),
  quantity    INTEGER NOT NULL,
  total       DECIMAL(12,2) NOT NULL,
  status      TEXT NOT NULL,
  ordered_at  DATETIME NOT NULL,
  shipped_at  DATETIME,
  note        TEXT
);

INSERT INTO customers (id, name, email, city, country, created_at) VALUES
  (1, 'Anna Müller', 'anna.mueller@example.de', 'München', 'DE', '2021-03-14'),
  (2, 'José Álvarez', 'jose@example.es', 'Sevilla', 'ES', '2021-07-02'),
  (3, 'Zoë Dupont', 'zoe.dupont@example.fr', 'Lyon', 'FR', '2022-01-19'),
  (4, 'Олег Петров', 'oleg@example.ru', 'Санкт-Петербург', 'RU', '2022-05-30'),
  (5, '山田 太郎', 'taro@example.jp', '東京', 'JP', '2022-09-11'),
  (6, 'Björn Lindqvist', NULL, 'Göteborg', 'SE', '2023-02-01'),
  (7, 'Chloé O''Brien', 'chloe@example.ie', 'Dublin', 'IE', '2023-04-22'),
  (8, 'Ayşe Yılmaz', 'ayse@example.tr', NULL, 'TR', '2023-08-08'),
  (9, 'Łukasz Nowak', 'lukasz@example.pl', 'Kraków', 'PL', '2024-01-05'),
  (10, 'Mary Smith', 'mary.smith@example.com', 'Boston', 'US', '2024-06-17');

INSERT INTO products (id, sku, title, category, price, weight) VALUES
  (1, 'MUG-001', 'Ceramic mug "Morning"', 'kitchen', 12.50, 0.35),
  (2, 'TEA-010', 'Green tea, 100 g', 'food', 7.90, 0.1),
  (3, 'LMP-200', 'Desk lamp <LED>', 'home', 49.00, 1.2),
  (4, 'BK-042', 'Notebook A5 & pen', 'office', 5.25, 0.25),
  (5, 'CHR-777', 'Office chair', 'office', 189.99, 12.5),
  (6, 'KNF-003', 'Chef''s knife', 'kitchen', 64.00, NULL),
  (7, 'SCK-100', 'Wool socks (3 pairs)', 'clothing', 18.00, 0.2),
  (8, 'GFT-000', 'Gift card', 'other', 25.00, NULL);

-- Orders are generated deterministically so every fresh demo looks the same.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO orders (id, customer_id, product_id, quantity, total, status, ordered_at, shipped_at, note)
SELECT
  i,
  (i * 7) % 10 + 1,
  (i * 13) % 8 + 1,
  (i % 5) + 1,
  ROUND(((i % 5) + 1) * (SELECT price FROM products WHERE id = (i * 13) % 8 + 1), 2),
  CASE i % 4 WHEN 0 THEN 'new' WHEN 1 THEN 'paid' WHEN 2 THEN 'shipped' ELSE 'cancelled' END,
  datetime('2024-01-01 08:00:00', '+' || (i * 37 % 525600) || ' minutes'),
  CASE WHEN i % 4 = 2 THEN datetime('2024-01-03 10:30:00', '+' || (i * 37 % 525600) || ' minutes') END,
  CASE WHEN i % 97 = 0 THEN 'Bitte vor 12 Uhr liefern' WHEN i % 89 = 0 THEN 'Gift — wrap, please' END
FROM n;

CREATE INDEX orders_customer ON orders(customer_id);
COMMIT;
