-- The address book: persons (PersonLink joins the cards of one person), multi-values with their
-- label table, and postal-address parts as entries with their key table.
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT,
  Note TEXT, Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT,
  FirstSort TEXT, LastSort TEXT, CreationDate INTEGER, ModificationDate INTEGER,
  CompositeNameFallback TEXT, ExternalIdentifier TEXT, ExternalModificationTag TEXT, ExternalUUID TEXT,
  StoreID INTEGER, DisplayName TEXT, ExternalRepresentation BLOB, FirstSortSection TEXT,
  LastSortSection TEXT, FirstSortLanguageIndex INTEGER DEFAULT 2147483647,
  LastSortLanguageIndex INTEGER DEFAULT 2147483647, PersonLink INTEGER DEFAULT -1, ImageURI TEXT,
  IsPreferredName INTEGER DEFAULT 1, guid TEXT DEFAULT (lower(hex(randomblob(16)))), PhonemeData TEXT,
  AlternateBirthday TEXT, MapsData TEXT, FirstPronunciation TEXT, MiddlePronunciation TEXT,
  LastPronunciation TEXT, OrganizationPhonetic TEXT, OrganizationPronunciation TEXT,
  PreviousFamilyName TEXT, PreferredLikenessSource TEXT, PreferredPersonaIdentifier TEXT,
  PreferredChannel TEXT, DowntimeWhitelist TEXT, ImageType TEXT, ImageReference TEXT, UNIQUE(guid));
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT, guid TEXT, UNIQUE(guid));
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value));
CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT, UNIQUE(parent_id, key));

-- Persons 1 and 2 are two linked cards of one person: the first has the names, the second the
-- company, the note and the picture. Person 5 has no names at all (NULL), only a phone.
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (1, 'Ada', 'Lovelace', NULL, NULL, NULL, 0, NULL, NULL, 788900000, 788900000, 1, 1, 'p1');
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (2, 'Augusta Ada', 'King', 'Analytical Engines, Ltd', 'Research', 'Met at the harbour, by the ferry;' || char(10) || 'bring the notes',
  0, NULL, NULL, 788900100, 788900100, 2, 1, 'p2');
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (3, 'Grace', 'Hopper, Jr.', 'Navy', NULL, NULL, 0, 'Rear Admiral', 'Amazing Grace',
  788900200, 788900200, 1, -1, 'p3');
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (4, NULL, NULL, 'Harbour Office', NULL, NULL, 1, NULL, NULL, 788900300, 788900300, 1, 0, 'p4');
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (5, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, 788900400, 788900400, 1, 0, 'p5');
INSERT INTO ABPerson (ROWID, First, Last, Organization, Department, Note, Kind, JobTitle, Nickname,
  CreationDate, ModificationDate, StoreID, PersonLink, guid)
VALUES (6, '美玲', '王', NULL, NULL, NULL, 0, NULL, NULL, 788900500, 788900500, 1, -1, 'p6');

INSERT INTO ABMultiValueLabel (rowid, value) VALUES (1, '_$!<Mobile>!$_');
INSERT INTO ABMultiValueLabel (rowid, value) VALUES (2, '_$!<Work>!$_');
INSERT INTO ABMultiValueLabel (rowid, value) VALUES (3, '_$!<Home>!$_');
INSERT INTO ABMultiValueLabel (rowid, value) VALUES (4, '_$!<Main>!$_');
INSERT INTO ABMultiValueLabel (rowid, value) VALUES (5, '_$!<HomePage>!$_');
INSERT INTO ABMultiValueLabel (rowid, value) VALUES (6, 'Boat');

-- property: 3 phone, 4 e-mail, 5 postal address, 22 URL
INSERT INTO ABMultiValue VALUES (1, 1, 3, 0, 1, '+1 555 123 4567', 'v1');
INSERT INTO ABMultiValue VALUES (2, 1, 4, 0, 3, 'ada@example.com', 'v2');
INSERT INTO ABMultiValue VALUES (3, 1, 5, 0, 3, NULL, 'v3');
INSERT INTO ABMultiValue VALUES (4, 2, 3, 0, 2, '+1 555 123 4567', 'v4');
INSERT INTO ABMultiValue VALUES (5, 2, 3, 1, 2, '+44 20 7946 0000', 'v5');
INSERT INTO ABMultiValue VALUES (6, 2, 4, 0, 2, 'ada@engines.example.com', 'v6');
INSERT INTO ABMultiValue VALUES (7, 3, 3, 0, 6, '+1 555 000 1906', 'v7');
INSERT INTO ABMultiValue VALUES (8, 3, 22, 0, 5, 'https://grace.example.com/', 'v8');
INSERT INTO ABMultiValue VALUES (9, 4, 3, 0, 4, '+1 555 010 2000', 'v9');
INSERT INTO ABMultiValue VALUES (10, 5, 3, 0, NULL, '+1 555 010 9999', 'v10');
INSERT INTO ABMultiValue VALUES (11, 6, 3, 0, 1, '+86 138 0000 0000', 'v11');

INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (1, 'Street');
INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (2, 'City');
INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (3, 'ZIP');
INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (4, 'Country');
INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (5, 'CountryCode');
-- Ada's home address; the street runs over two lines.
INSERT INTO ABMultiValueEntry VALUES (3, 1, '12 Harbour Road' || char(10) || 'Unit 3');
INSERT INTO ABMultiValueEntry VALUES (3, 2, 'London');
INSERT INTO ABMultiValueEntry VALUES (3, 3, 'NW1 6XE');
INSERT INTO ABMultiValueEntry VALUES (3, 4, 'United Kingdom');
INSERT INTO ABMultiValueEntry VALUES (3, 5, 'gb');
