-- The sample phone's WhatsApp chats (rows for whatsapp_chatstorage.sql). 788868000 s after 2001 is
-- 2025-12-31 10:00:00 UTC. A one-to-one chat with a live photo (a picture and a 2 s .MOV 3 s
-- later), a voice note, a sticker, a call, a document and a hidden row; a group with its welcome,
-- a member who joined, an event the reader does not show and 1200 texts (so the view pages back);
-- a business chat.
INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZARCHIVED, ZHIDDEN, ZMESSAGECOUNTER, ZREMOVED, ZSESSIONTYPE,
  ZUNREADCOUNT, ZLASTMESSAGE, ZLASTMESSAGEDATE, ZCONTACTJID, ZLASTMESSAGETEXT, ZPARTNERNAME) VALUES
  (1, 1, 3, 0, 0, 11, 0, 0, 1, 111, 788868480.25, '15550002222@s.whatsapp.net', 'See you' || char(0),
   char(8206) || 'Anna' || char(160, 160) || 'Lee' || char(8297)),
  (2, 1, 9, 0, 0, 1203, 0, 1, 0, 2199, 788952000.5, '120363000000000001@g.us', 'Message 1200', 'Weekend Trip'),
  (3, 1, 2, 0, 0, 2, 0, 0, 0, 302, 788860000, '15550003333@s.whatsapp.net', 'Thanks!', 'Cafe Aroma');

INSERT INTO ZWAGROUPMEMBER (Z_PK, Z_ENT, Z_OPT, ZISACTIVE, ZISADMIN, ZCHATSESSION, ZCONTACTNAME, ZFIRSTNAME,
  ZMEMBERJID) VALUES
  (1, 2, 1, 1, 1, 2, 'Anna Lee', 'Anna', '15550002222@s.whatsapp.net'),
  (2, 2, 1, 1, 0, 2, NULL, NULL, '15550004444@s.whatsapp.net'),
  (3, 2, 1, 1, 0, 2, 'Carla' || char(160) || 'Ruiz', 'Carla', '15550005555@s.whatsapp.net');

INSERT INTO ZWAPROFILEPUSHNAME (Z_PK, Z_ENT, Z_OPT, ZJID, ZPUSHNAME) VALUES
  (1, 5, 1, '15550004444@s.whatsapp.net', 'Ben K'),
  (2, 5, 1, '15550002222@s.whatsapp.net', 'Annie');

INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZFILESIZE, ZMOVIEDURATION, ZMESSAGE, ZMEDIALOCALPATH,
  ZTHUMBNAILLOCALPATH, ZXMPPTHUMBPATH) VALUES
  (1, 3, 1, 2048, 0, 103, 'Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.jpg', NULL,
   'Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.thumb'),
  (2, 3, 1, 4096, 2, 104, 'Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.MOV', NULL, NULL),
  (3, 3, 1, 1024, 4, 105, 'Media/15550002222@s.whatsapp.net/7/2/PTT-20251231-WA0001.opus', NULL, NULL),
  (4, 3, 1, 512, 0, 106, 'Media/15550002222@s.whatsapp.net/c/3/sticker-01.webp', NULL, NULL),
  (5, 3, 1, 900, 0, 108, 'Media/15550002222@s.whatsapp.net/d/4/Menu.pdf', NULL, NULL),
  (6, 3, 1, 8192, 12, 110, 'Media/15550002222@s.whatsapp.net/e/5/VID-20251231-WA0002.mp4',
   'Media/15550002222@s.whatsapp.net/e/5/VID-20251231-WA0002.jpg', NULL);

-- The one-to-one chat.
INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGETYPE, ZCHATSESSION,
  ZGROUPMEMBER, ZMEDIAITEM, ZMESSAGEDATE, ZFROMJID, ZSTANZAID, ZTEXT, ZTOJID) VALUES
  (101, 4, 1, 0, 0, 0, 1, NULL, NULL, 788868000, '15550002222@s.whatsapp.net', '3EB0A101',
   char(8206) || 'Hi! Are you coming on Saturday?', NULL),
  (102, 4, 1, 0, 1, 0, 1, NULL, NULL, 788868060, NULL, '3EB0A102', 'Yes, see you there', '15550002222@s.whatsapp.net'),
  (103, 4, 1, 0, 0, 1, 1, NULL, 1, 788868120, '15550002222@s.whatsapp.net', '3EB0A103', NULL, NULL),
  (104, 4, 1, 0, 0, 2, 1, NULL, 2, 788868123, '15550002222@s.whatsapp.net', '3EB0A104', NULL, NULL),
  (105, 4, 1, 0, 0, 3, 1, NULL, 3, 788868200, '15550002222@s.whatsapp.net', '3EB0A105', NULL, NULL),
  (106, 4, 1, 0, 1, 15, 1, NULL, 4, 788868260, NULL, '3EB0A106', NULL, '15550002222@s.whatsapp.net'),
  (107, 4, 1, 0, 1, 59, 1, NULL, NULL, 788868300, NULL, 'CALLA1', NULL, '15550002222@s.whatsapp.net'),
  (108, 4, 1, 0, 0, 8, 1, NULL, 5, 788868360, '15550002222@s.whatsapp.net', '3EB0A108', NULL, NULL),
  (109, 4, 1, 0, 0, 10, 1, NULL, NULL, 788868400, '15550002222@s.whatsapp.net', '3EB0A109', 'hidden', NULL),
  (110, 4, 1, 0, 0, 2, 1, NULL, 6, 788868420, '15550002222@s.whatsapp.net', '3EB0A110', NULL, NULL),
  (111, 4, 1, 0, 1, 0, 1, NULL, NULL, 788868480.25, NULL, '3EB0A111', 'See you' || char(0), '15550002222@s.whatsapp.net');

-- The group: its welcome, Carla joining, an event the reader leaves out, then 1200 texts 30 s
-- apart from Anna, Ben and the owner in turn.
INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGETYPE, ZCHATSESSION,
  ZGROUPMEMBER, ZMESSAGEDATE, ZFROMJID, ZSTANZAID, ZTEXT) VALUES
  (201, 4, 1, 12, 1, 6, 2, NULL, 788916000, '120363000000000001@g.us', '3EB0B201', '{"subject":" Weekend Trip "}'),
  (202, 4, 1, 15, 0, 6, 2, 3, 788916001, '120363000000000001@g.us', '3EB0B202', NULL),
  (203, 4, 1, 99, 0, 6, 2, 2, 788916002, '120363000000000001@g.us', '3EB0B203', NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGETYPE, ZCHATSESSION,
  ZGROUPMEMBER, ZMESSAGEDATE, ZFROMJID, ZSTANZAID, ZTEXT)
SELECT 999 + i, 4, 1, 0, CASE i % 3 WHEN 0 THEN 1 ELSE 0 END, 0, 2, CASE i % 3 WHEN 1 THEN 1 WHEN 2 THEN 2 END,
  788916000 + 30 * i + 0.5, '120363000000000001@g.us', printf('3EB0G%04d', i), printf('Message %d', i)
FROM n;

-- The business chat.
INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZGROUPEVENTTYPE, ZISFROMME, ZMESSAGETYPE, ZCHATSESSION,
  ZMESSAGEDATE, ZFROMJID, ZSTANZAID, ZTEXT) VALUES
  (301, 4, 1, 0, 0, 0, 3, 788859000, '15550003333@s.whatsapp.net', '3EB0C301', 'Your table is ready'),
  (302, 4, 1, 0, 1, 0, 3, 788860000, NULL, '3EB0C302', 'Thanks!');
