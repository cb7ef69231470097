-- The quick start's target table.
CREATE TABLE IF NOT EXISTS demo_orders (id int PRIMARY KEY, item text, qty int);
