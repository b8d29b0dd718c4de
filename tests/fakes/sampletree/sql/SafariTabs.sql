-- The browser's tabs database: tab groups are folders (type 1), tabs their leaves (type 0).
CREATE TABLE bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, special_id INTEGER DEFAULT 0,
  parent INTEGER, type INTEGER, subtype INTEGER DEFAULT 0, title TEXT, url TEXT COLLATE NOCASE,
  num_children INTEGER DEFAULT 0, editable INTEGER DEFAULT 1, deletable INTEGER DEFAULT 1,
  hidden INTEGER DEFAULT 0, hidden_ancestor_count INTEGER DEFAULT 0, order_index INTEGER NOT NULL,
  external_uuid TEXT, read INTEGER DEFAULT NULL, last_modified REAL DEFAULT NULL, server_id TEXT,
  sync_key TEXT, sync_data BLOB, added INTEGER DEFAULT 1, deleted INTEGER DEFAULT 0,
  extra_attributes BLOB DEFAULT NULL, local_attributes BLOB DEFAULT NULL, fetched_icon BOOL DEFAULT 0,
  icon BLOB DEFAULT NULL, dav_generation INTEGER DEFAULT 0, locally_added BOOL DEFAULT 0,
  archive_status INTEGER DEFAULT 0, syncable BOOL DEFAULT 1, web_filter_status INTEGER DEFAULT 0,
  modified_attributes UNSIGNED BIG INT DEFAULT 0, date_closed REAL DEFAULT NULL,
  last_selected_child INTEGER DEFAULT NULL);
INSERT INTO bookmarks (id, parent, type, title, url, order_index, external_uuid) VALUES (0, NULL, 1, 'Root', NULL, 0, 'Root');
INSERT INTO bookmarks (id, parent, type, subtype, title, url, order_index, external_uuid)
  VALUES (1, 0, 1, 0, 'Trip', NULL, 0, 'G0000001');
INSERT INTO bookmarks (id, parent, type, title, url, hidden, order_index, external_uuid)
  VALUES (2, 1, 0, 'Ferry times', 'https://ferry.example.com/times', 0, 0, 'T0000002');
INSERT INTO bookmarks (id, parent, type, title, url, hidden, order_index, external_uuid)
  VALUES (3, 1, 0, 'Harbour map', 'https://maps.example.com/harbour', 1, 1, 'T0000003');
