-- The calendar database: calendars and their items (entity_type 2 an event); dates in seconds
-- since 2001.
CREATE TABLE Store (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, default_alarm_offset INTEGER,
  type INTEGER, constraint_path TEXT, disabled INTEGER, external_id TEXT, persistent_id TEXT, flags INTEGER);
CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, store_id INTEGER, title TEXT, flags INTEGER,
  color TEXT, symbolic_color_name TEXT, color_display_only INTEGER, type TEXT, supported_entity_types INTEGER,
  external_id TEXT, UUID TEXT, display_order INTEGER, sharing_status INTEGER, shared_owner_name TEXT);
CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT, location_id INTEGER,
  description TEXT, start_date REAL, start_tz TEXT, end_date REAL, all_day INTEGER, calendar_id INTEGER,
  orig_item_id INTEGER, orig_date REAL, organizer_id INTEGER, self_attendee_id INTEGER, status INTEGER,
  availability INTEGER, privacy_level INTEGER, url TEXT, last_modified REAL, sequence_num INTEGER,
  birthday_id INTEGER, modified_properties INTEGER, external_tracking_status INTEGER, external_id TEXT,
  external_mod_tag TEXT, unique_identifier TEXT, external_schedule_id TEXT, external_rep BLOB,
  response_comment TEXT, hidden INTEGER, has_recurrences INTEGER, has_attendees INTEGER, UUID TEXT,
  entity_type INTEGER, priority INTEGER, due_date REAL, due_tz TEXT, due_all_day INTEGER,
  completion_date REAL, creation_date REAL, conference TEXT);
INSERT INTO Store (ROWID, name, type, disabled, flags) VALUES (1, 'Default', 0, 0, 0);
INSERT INTO Calendar (ROWID, store_id, title, flags, color, type, supported_entity_types, UUID, display_order)
  VALUES (1, 1, 'Home', 1, '#1BADF8', 'local', 4, 'C0000001', 0);
INSERT INTO Calendar (ROWID, store_id, title, flags, color, type, supported_entity_types, UUID, display_order)
  VALUES (2, 1, 'Birthdays', 0, '#8E8E93', 'birthday', 4, 'C0000002', 1);
INSERT INTO CalendarItem (ROWID, summary, description, start_date, start_tz, end_date, all_day, calendar_id,
  entity_type, UUID, unique_identifier)
VALUES (1, 'Harbour tour, with Ada; bring tickets', 'Meet at pier 3' || char(10) || 'Bring a coat',
  789040800.0, 'Europe/London', 789048000.0, 0, 1, 2, 'E0000001', 'e1@example.com');
INSERT INTO CalendarItem (ROWID, summary, description, start_date, start_tz, end_date, all_day, calendar_id,
  entity_type, UUID, unique_identifier)
VALUES (2, 'Ada''s birthday', NULL, 789177600.0, '_float', 789264000.0, 1, 2, 2, 'E0000002', 'e2@example.com');
-- An event without a title (NULL).
INSERT INTO CalendarItem (ROWID, summary, description, start_date, start_tz, end_date, all_day, calendar_id,
  entity_type, UUID, unique_identifier)
VALUES (3, NULL, 'Untitled block', 789300000.0, 'Europe/London', 789303600.0, 0, 1, 2, 'E0000003', 'e3@example.com');
