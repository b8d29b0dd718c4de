-- The companion health database: the recording sources and the order the user prefers them in.
CREATE TABLE sources (ROWID INTEGER PRIMARY KEY, uuid BLOB, bundle_id TEXT, name TEXT, source_options INTEGER,
  local_device INTEGER, product_type TEXT, deleted INTEGER, mod_date REAL, provenance INTEGER,
  sync_anchor INTEGER, sync_identity INTEGER, logical_source_id INTEGER);
CREATE TABLE source_order (ROWID INTEGER PRIMARY KEY, data_type INTEGER, source_id INTEGER, user_preferred INTEGER,
  modification_date REAL, provenance INTEGER);
INSERT INTO sources (ROWID, bundle_id, name, source_options, local_device, product_type, deleted, mod_date,
  provenance, logical_source_id) VALUES
  (1, 'com.apple.health.00000000-0000-4000-8000-00000000A001', 'Sample iPhone', 5, 1, 'iPhone13,2', 0, 786240000, 0, 1),
  (2, 'com.apple.health.00000000-0000-4000-8000-00000000A002', 'Sample Watch', 5, 0, 'Watch6,1', 0, 786240000, 0, 2);
-- Steps: the watch first, then the phone.
INSERT INTO source_order (data_type, source_id, user_preferred, modification_date, provenance) VALUES
  (7, 2, 1, 786240000, 0), (7, 1, 1, 786240000, 0);
