-- The browser's bookmarks: folders (type 1) and leaves (type 0) under the root (id 0).
CREATE TABLE bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, special_id INTEGER DEFAULT 0,
  parent INTEGER, type INTEGER, title TEXT, url TEXT COLLATE NOCASE, num_children INTEGER DEFAULT 0,
  editable INTEGER DEFAULT 1, deletable INTEGER DEFAULT 1, hidden INTEGER DEFAULT 0,
  hidden_ancestor_count INTEGER DEFAULT 0, order_index INTEGER NOT NULL, external_uuid TEXT,
  read INTEGER DEFAULT NULL, last_modified REAL DEFAULT NULL, server_id TEXT, sync_key TEXT,
  sync_data BLOB, added INTEGER DEFAULT 1, deleted INTEGER DEFAULT 0, extra_attributes BLOB DEFAULT NULL,
  local_attributes BLOB DEFAULT NULL, fetched_icon BOOL DEFAULT 0, icon BLOB DEFAULT NULL,
  dav_generation INTEGER DEFAULT 0, locally_added BOOL DEFAULT 0, archive_status INTEGER DEFAULT 0,
  syncable BOOL DEFAULT 1, web_filter_status INTEGER DEFAULT 0, modified_attributes UNSIGNED BIG INT DEFAULT 0);
INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, order_index, external_uuid)
  VALUES (0, 0, NULL, 1, 'Root', NULL, 2, 0, 'Root');
INSERT INTO bookmarks (id, special_id, parent, type, title, url, num_children, order_index, external_uuid)
  VALUES (1, 1, 0, 1, 'BookmarksBar', NULL, 4, 0, 'BookmarksBar');
INSERT INTO bookmarks (id, parent, type, title, url, order_index, external_uuid)
  VALUES (2, 1, 0, 'Tide tables', 'https://tides.example.com/', 0, 'B0000002');
INSERT INTO bookmarks (id, parent, type, title, url, order_index, external_uuid)
  VALUES (3, 1, 0, 'Harbour news', 'https://news.example.org/harbour', 1, 'B0000003');
-- The same bookmark again (as a synced copy leaves it), then the same title with another address.
INSERT INTO bookmarks (id, parent, type, title, url, order_index, external_uuid)
  VALUES (4, 1, 0, 'Tide tables', 'https://tides.example.com/', 2, 'B0000004');
INSERT INTO bookmarks (id, parent, type, title, url, order_index, external_uuid)
  VALUES (5, 1, 0, 'Tide tables', 'https://tides.example.net/', 3, 'B0000005');
