-- The messages database of the sample phone, in the tables and columns of the device's own
-- sms.db (the columns the readers use and their neighbours). Message texts live only in
-- attributedBody and rich-link payloads in payload_data: the generator fills both blobs.
-- Dates count nanoseconds since 2001-01-01; 788961600 s is 2026-01-01 12:00:00 UTC.
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
  service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT,
  account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,
  group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT,
  attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT,
  account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, item_type INTEGER DEFAULT 0,
  group_title TEXT, associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0,
  balloon_bundle_id TEXT, payload_data BLOB, expressive_send_style_id TEXT, thread_originator_guid TEXT,
  destination_caller_id TEXT, date_edited INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT,
  transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT,
  total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB,
  hide_attachment INTEGER DEFAULT 0);
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));

INSERT INTO handle VALUES (1, '+15551234567', 'us', 'iMessage', '(555) 123-4567', NULL);
INSERT INTO handle VALUES (2, 'alex@example.com', 'us', 'iMessage', NULL, NULL);
INSERT INTO handle VALUES (3, '+15559876543', 'us', 'SMS', NULL, NULL);

INSERT INTO chat VALUES (1, 'iMessage;-;+15551234567', 45, 3, NULL, NULL, '+15551234567', 'iMessage', NULL, 'E:owner@example.com', 0, '+15550001111', NULL, NULL, 0, 1);
INSERT INTO chat VALUES (2, 'iMessage;-;alex@example.com', 45, 3, NULL, NULL, 'alex@example.com', 'iMessage', NULL, 'E:owner@example.com', 0, 'owner@example.com', NULL, NULL, 0, 1);
INSERT INTO chat VALUES (3, 'iMessage;+;chat445566', 43, 3, NULL, NULL, 'chat445566', 'iMessage', 'chat445566', 'E:owner@example.com', 0, '+15550001111', 'Hiking trip', NULL, 0, 1);
-- The group's members in the order the device added them.
INSERT INTO chat_handle_join VALUES (1, 1);
INSERT INTO chat_handle_join VALUES (2, 2);
INSERT INTO chat_handle_join VALUES (3, 3);
INSERT INTO chat_handle_join VALUES (3, 1);

-- guid, text (NULL: only in attributedBody), handle_id, service, date, is_from_me, own address.
INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me, is_read, is_sent, cache_has_attachments, destination_caller_id) VALUES
  (1, 'A0000001-0000-4000-8000-000000000001', NULL, 1, 'iMessage', 788961600000000000, 0, 1, 0, 0, '+15550001111'),
  (2, 'A0000001-0000-4000-8000-000000000002', NULL, 1, 'iMessage', 788961660000000000, 1, 1, 1, 0, '+15550001111'),
  (3, 'A0000001-0000-4000-8000-000000000003', NULL, 1, 'iMessage', 788961720000000000, 0, 1, 0, 1, '+15550001111'),
  (4, 'A0000001-0000-4000-8000-000000000004', NULL, 2, 'iMessage', 788965200000000000, 1, 1, 1, 1, 'owner@example.com'),
  (5, 'A0000001-0000-4000-8000-000000000005', NULL, 2, 'iMessage', 788965260000000000, 0, 1, 0, 1, 'owner@example.com'),
  (6, 'A0000001-0000-4000-8000-000000000006', NULL, 2, 'iMessage', 788965320000000000, 0, 1, 0, 1, 'owner@example.com'),
  (7, 'A0000001-0000-4000-8000-000000000007', NULL, 0, 'iMessage', 788968800000000000, 1, 1, 1, 0, 'E:6F1C2B3A-1D2E-4F50-8A9B-0C1D2E3F4A5B'),
  (8, 'A0000001-0000-4000-8000-000000000008', NULL, 3, 'iMessage', 788968860000000000, 0, 1, 0, 0, '+15550001111');
UPDATE message SET balloon_bundle_id = 'com.apple.messages.URLBalloonProvider' WHERE ROWID = 6;
UPDATE message SET balloon_bundle_id = 'com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.apple.findmy.FindMyMessagesApp' WHERE ROWID = 8;

INSERT INTO chat_message_join VALUES (1, 1, 788961600000000000), (1, 2, 788961660000000000), (1, 3, 788961720000000000),
  (2, 4, 788965200000000000), (2, 5, 788965260000000000), (2, 6, 788965320000000000),
  (3, 7, 788968800000000000), (3, 8, 788968860000000000);

INSERT INTO attachment (ROWID, guid, filename, uti, mime_type, transfer_state, is_outgoing, transfer_name, total_bytes, is_sticker, attribution_info) VALUES
  (1, 'B0000001-0000-4000-8000-000000000001', '~/Library/SMS/Attachments/1a/10/B0000001-0000-4000-8000-000000000001/IMG_0101.JPG', 'public.jpeg', 'image/jpeg', 5, 0, 'IMG_0101.JPG', 0, 0,
   CAST('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>name</key><string>Camera</string></dict></plist>' AS BLOB)),
  (2, 'B0000001-0000-4000-8000-000000000002', '~/Library/SMS/Attachments/2b/11/B0000001-0000-4000-8000-000000000002/IMG_0102.HEIC', 'public.heic', 'image/heic', 5, 1, 'IMG_0102.HEIC', 0, 0, NULL),
  (3, 'B0000001-0000-4000-8000-000000000003', '~/Library/SMS/Attachments/3c/12/B0000001-0000-4000-8000-000000000003/Audio Message.caf', 'com.apple.coreaudio-format', 'audio/x-caf', 5, 0, 'Audio Message.caf', 0, 0, NULL),
  (4, 'B0000001-0000-4000-8000-000000000004', '~/Library/SMS/Attachments/4d/13/B0000001-0000-4000-8000-000000000004/B0000001-0000-4000-8000-000000000004.pluginPayloadAttachment', NULL, NULL, 5, 0, 'B0000001-0000-4000-8000-000000000004.pluginPayloadAttachment', 0, 0, NULL),
  (5, 'B0000001-0000-4000-8000-000000000005', '~/Library/SMS/Attachments/5e/14/B0000001-0000-4000-8000-000000000005/B0000001-0000-4000-8000-000000000005.pluginPayloadAttachment', NULL, NULL, 5, 0, 'B0000001-0000-4000-8000-000000000005.pluginPayloadAttachment', 0, 0, NULL);
INSERT INTO message_attachment_join VALUES (3, 1), (4, 2), (5, 3), (6, 4), (6, 5);
