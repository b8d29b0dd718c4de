-- The privacy database: which app may use which service (auth_value 0 denied, 2 allowed, 3 limited).
CREATE TABLE admin (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);
CREATE TABLE policies (id INTEGER NOT NULL PRIMARY KEY, bundle_id TEXT NOT NULL, uuid TEXT NOT NULL,
  display TEXT NOT NULL, UNIQUE (bundle_id, uuid));
CREATE TABLE access (
  service TEXT NOT NULL,
  client TEXT NOT NULL,
  client_type INTEGER NOT NULL,
  auth_value INTEGER NOT NULL,
  auth_reason INTEGER NOT NULL,
  auth_version INTEGER NOT NULL,
  csreq BLOB,
  policy_id INTEGER,
  indirect_object_identifier_type INTEGER,
  indirect_object_identifier TEXT NOT NULL DEFAULT 'UNUSED',
  indirect_object_code_identity BLOB,
  flags INTEGER,
  last_modified INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
  PRIMARY KEY (service, client, client_type, indirect_object_identifier),
  FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO admin VALUES ('version', 19);
INSERT INTO access VALUES ('kTCCServiceCamera', 'com.example.fieldnotes', 0, 2, 2, 1, NULL, NULL, 0, 'UNUSED', NULL, 0, 1767200000);
INSERT INTO access VALUES ('kTCCServicePhotos', 'com.example.fieldnotes', 0, 3, 2, 1, NULL, NULL, 0, 'UNUSED', NULL, 0, 1767200100);
INSERT INTO access VALUES ('kTCCServiceMotion', 'com.example.tidepool', 0, 0, 2, 1, NULL, NULL, 0, 'UNUSED', NULL, 0, 1767200200);
INSERT INTO access VALUES ('kTCCServiceMicrophone', 'com.example.unlisted', 0, 2, 2, 1, NULL, NULL, 0, 'UNUSED', NULL, 0, 1767200300);
