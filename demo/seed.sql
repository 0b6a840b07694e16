-- Demo data for scripts/demo, loaded after tests/fixtures/schema.sql.
-- Workers log in with e-mail and password; each has one location link.
INSERT INTO respperson VALUES (1, 'maria@example.com', 'demo1', 'Maria', 'Lopez', 1);
INSERT INTO respperson VALUES (2, 'juergen@example.com', 'demo2', 'Jürgen', 'Weiß', 1);
INSERT INTO respperson VALUES (3, 'soren@example.com', 'demo3', 'Søren', 'Ødegaard', 2);
INSERT INTO respperson VALUES (4, 'aiko@example.com', 'demo4', '愛子', '佐藤', 2);
INSERT INTO resploc VALUES (1, 11);
INSERT INTO resploc VALUES (2, 11);
INSERT INTO resploc VALUES (3, 21);
INSERT INTO resploc VALUES (4, 21);
-- Jobs (vehicle schedules) and their customers; job 1099 has no customer row.
INSERT INTO customer VALUES (1, 'Northwind Freight Ltd');
INSERT INTO customer VALUES (2, 'Café Zürich GmbH');
INSERT INTO customer VALUES (3, 'Ålesund Fisk AS');
INSERT INTO customer VALUES (4, '東京運輸株式会社');
INSERT INTO vehicleschedule VALUES (1001, 1);
INSERT INTO vehicleschedule VALUES (1002, 2);
INSERT INTO vehicleschedule VALUES (1003, 3);
INSERT INTO vehicleschedule VALUES (1004, 4);
INSERT INTO vehicleschedule VALUES (1099, 99);
