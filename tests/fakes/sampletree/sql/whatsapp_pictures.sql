-- WhatsApp's stored profile pictures (ProfilePictures.sqlite in its shared container): small
-- pictures by address. The sample owner's comes from the picture files, so the table is empty.
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE ZWAPROFILEPICTURE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZTIMESTAMP TIMESTAMP, ZJID VARCHAR, ZPATH VARCHAR, ZTHUMBNAILDATA BLOB );
INSERT INTO Z_PRIMARYKEY VALUES (1, 'WAProfilePicture', 0, 0);
