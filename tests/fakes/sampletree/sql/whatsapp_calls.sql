-- The sample phone's WhatsApp calls (rows for whatsapp_callhistory.sql): Anna called twice (30 s,
-- then unanswered) in one aggregate; the owner's video call to Anna, also a message of the chat;
-- Ben's lone unanswered call (row 17); a group call.
INSERT INTO ZWAAGGREGATECALLEVENT (Z_PK, Z_ENT, Z_OPT, ZINCOMING, ZMISSED, ZVIDEO, ZFIRSTDATE, ZCREATORJIDSTRING,
  ZGROUPJIDSTRING) VALUES
  (1, 1, 1, 1, 0, 0, 788869000, '15550002222@s.whatsapp.net', NULL),
  (2, 1, 1, 0, 0, 1, 788868300, NULL, NULL),
  (3, 1, 1, 1, 0, 0, 788930000, '15550004444@s.whatsapp.net', '120363000000000001@g.us');
INSERT INTO ZWACDCALLEVENT (Z_PK, Z_ENT, Z_OPT, ZOUTCOME, ZVIDEO, Z1CALLEVENTS, ZDATE, ZDURATION, ZCALLIDSTRING,
  ZGROUPCALLCREATORUSERJIDSTRING, ZGROUPJIDSTRING) VALUES
  (1, 2, 1, 0, 0, 1, 788869000, 30.6, 'CALLB1', NULL, NULL),
  (2, 2, 1, 2, 0, 1, 788869100, 0, 'CALLB2', NULL, NULL),
  (3, 2, 1, 0, 1, 2, 788868300, 45, 'CALLA1', NULL, NULL),
  (17, 2, 1, 2, 0, NULL, 788900000, 0, 'CALLC1', '15550004444@s.whatsapp.net', NULL),
  (18, 2, 1, 0, 0, 3, 788930000, 120, 'CALLD1', '15550004444@s.whatsapp.net', '120363000000000001@g.us');
INSERT INTO ZWACDCALLEVENTPARTICIPANT (Z_PK, Z_ENT, Z_OPT, ZOUTCOME, Z1PARTICIPANTS, ZJIDSTRING) VALUES
  (1, 3, 1, 0, 1, '15550002222@s.whatsapp.net'),
  (2, 3, 1, 2, 2, '15550002222@s.whatsapp.net'),
  (3, 3, 1, 0, 3, '15550002222@s.whatsapp.net'),
  (4, 3, 1, 2, 17, '15550004444@s.whatsapp.net'),
  (5, 3, 1, 0, 18, '15550004444@s.whatsapp.net'),
  (6, 3, 1, 0, 18, '15550002222@s.whatsapp.net');
