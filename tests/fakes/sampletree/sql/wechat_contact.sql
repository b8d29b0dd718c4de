-- WeChat's contact database of one account (DB/WCDB_Contact.sqlite). Rows are added by the
-- builder: their name, profile, social and head-image columns are protocol-buffer blobs, and a
-- room's member list may be stored as Zstandard frames.
CREATE TABLE Friend (
  userName TEXT PRIMARY KEY,
  type INTEGER DEFAULT 0,
  certificationFlag INTEGER DEFAULT 0,
  imgStatus INTEGER DEFAULT 0,
  encodeUserName TEXT,
  dbContactLocal BLOB,
  dbContactOther BLOB,
  dbContactRemark BLOB,
  dbContactHeadImage BLOB,
  dbContactProfile BLOB,
  dbContactSocial BLOB,
  dbContactChatRoom BLOB,
  dbContactBrand BLOB,
  typeExt INTEGER DEFAULT 0
);
CREATE TABLE Friend_Ext (userName TEXT PRIMARY KEY, ConRemark TEXT, ConStrRes1 TEXT);
