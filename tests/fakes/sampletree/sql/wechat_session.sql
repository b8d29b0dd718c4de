-- WeChat's session list of one account (session/session.db).
CREATE TABLE SessionAbstract (
  UsrName TEXT PRIMARY KEY,
  CreateTime INTEGER DEFAULT 0,
  UnReadCount INTEGER DEFAULT 0,
  ConStrRes1 TEXT,
  ConIntRes1 INTEGER DEFAULT 0,
  ConIntRes2 INTEGER DEFAULT 0
);
