-- The protected health database: samples with their quantities, sleep categories, provenances and
-- electrocardiograms. Times are seconds since 2001-01-01 UTC; 786240000 is 2025-12-01 00:00 UTC.
CREATE TABLE samples (data_id INTEGER PRIMARY KEY, start_date REAL, end_date REAL, data_type INTEGER);
CREATE TABLE quantity_samples (data_id INTEGER PRIMARY KEY, quantity REAL, original_quantity REAL, original_unit INTEGER);
CREATE TABLE category_samples (data_id INTEGER PRIMARY KEY, value INTEGER);
CREATE TABLE objects (data_id INTEGER PRIMARY KEY, uuid BLOB, provenance INTEGER, type INTEGER, creation_date REAL);
CREATE TABLE data_provenances (ROWID INTEGER PRIMARY KEY, sync_provenance INTEGER, origin_product_type TEXT,
  origin_build TEXT, local_product_type TEXT, local_build TEXT, source_id INTEGER, device_id INTEGER,
  source_version TEXT, tz_name TEXT);
CREATE TABLE ecg_samples (data_id INTEGER PRIMARY KEY, private_classification INTEGER, average_heart_rate REAL,
  voltage_payload BLOB, symptoms_status INTEGER);

INSERT INTO data_provenances (ROWID, sync_provenance, origin_product_type, origin_build, local_product_type,
  local_build, source_id, device_id, source_version, tz_name) VALUES
  (1, 0, 'iPhone13,2', '23C55', 'iPhone13,2', '23C55', 1, 1, '26.2', 'UTC'),
  (2, 0, 'Watch6,1', '23S36', 'iPhone13,2', '23C55', 2, 2, '26.2', 'UTC');

-- Steps, 20 to 31 December, every hour from 08:00 to 20:00: the phone counts 300 and the watch,
-- which the user prefers, 280 over the same five minutes; the phone alone at 21:00.
CREATE TEMP TABLE step_slots AS
  WITH RECURSIVE d(day) AS (SELECT 19 UNION ALL SELECT day + 1 FROM d WHERE day < 30),
                 h(hour) AS (SELECT 8 UNION ALL SELECT hour + 1 FROM h WHERE hour < 21)
  SELECT day, hour, 786240000 + day * 86400 + hour * 3600 AS t FROM d, h;
INSERT INTO samples SELECT day * 100 + hour, t, t + 300, 7 FROM step_slots;
INSERT INTO quantity_samples SELECT day * 100 + hour, 300, 300, 0 FROM step_slots;
INSERT INTO objects (data_id, provenance, type, creation_date) SELECT day * 100 + hour, 1, 1, t + 300 FROM step_slots;
INSERT INTO samples SELECT 10000 + day * 100 + hour, t, t + 300, 7 FROM step_slots WHERE hour < 21;
INSERT INTO quantity_samples SELECT 10000 + day * 100 + hour, 280, 280, 0 FROM step_slots WHERE hour < 21;
INSERT INTO objects (data_id, provenance, type, creation_date) SELECT 10000 + day * 100 + hour, 2, 1, t + 300 FROM step_slots WHERE hour < 21;

-- Heart rate in counts per second, every ten minutes from 25 to 31 December.
CREATE TEMP TABLE beats AS
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7 * 144 - 1)
  SELECT 100000 + i AS id, 786240000 + 24 * 86400 + i * 600 AS t, 1.0 + (i % 30) / 60.0 AS q FROM n;
INSERT INTO samples SELECT id, t, t, 5 FROM beats;
INSERT INTO quantity_samples SELECT id, q, q * 60, 0 FROM beats;
INSERT INTO objects (data_id, provenance, type, creation_date) SELECT id, 2, 1, t FROM beats;

-- Sleep, the nights of 28, 29 and 30 December, 23:00 to 07:00 with stages (3 core, 4 deep,
-- 2 awake, 5 rem), and a nap on 30 December from 14:00 to 15:00 that joins the night before.
CREATE TEMP TABLE night_parts AS
  WITH RECURSIVE d(day) AS (SELECT 27 UNION ALL SELECT day + 1 FROM d WHERE day < 29)
  SELECT day, p.k, 786240000 + day * 86400 + 23 * 3600 + p.a AS s, 786240000 + day * 86400 + 23 * 3600 + p.b AS e, p.stage
  FROM d, (SELECT 0 AS k, 0 AS a, 7200 AS b, 3 AS stage UNION ALL SELECT 1, 7200, 10800, 4
           UNION ALL SELECT 2, 10800, 12600, 2 UNION ALL SELECT 3, 12600, 28800, 5) p;
INSERT INTO samples SELECT 200000 + day * 10 + k, s, e, 63 FROM night_parts;
INSERT INTO category_samples SELECT 200000 + day * 10 + k, stage FROM night_parts;
INSERT INTO objects (data_id, provenance, type, creation_date) SELECT 200000 + day * 10 + k, 2, 2, e FROM night_parts;
INSERT INTO samples VALUES (200999, 786240000 + 29 * 86400 + 14 * 3600, 786240000 + 29 * 86400 + 15 * 3600, 63);
INSERT INTO category_samples VALUES (200999, 3);
INSERT INTO objects (data_id, provenance, type, creation_date) VALUES (200999, 1, 2, 786240000 + 29 * 86400 + 15 * 3600);
