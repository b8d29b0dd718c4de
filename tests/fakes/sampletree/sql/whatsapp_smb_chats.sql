-- The business edition's chat database beside the messenger's (rows for whatsapp_chatstorage.sql):
-- the reader takes the messenger's container first, so this chat is never listed.
INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZMESSAGECOUNTER, ZLASTMESSAGE, ZLASTMESSAGEDATE, ZCONTACTJID,
  ZLASTMESSAGETEXT, ZPARTNERNAME) VALUES
  (1, 1, 1, 1, 1, 788800000, '15550007777@s.whatsapp.net', 'Order 42 shipped', 'SMB customer');
INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZISFROMME, ZMESSAGETYPE, ZCHATSESSION, ZMESSAGEDATE, ZSTANZAID, ZTEXT)
  VALUES (1, 4, 1, 1, 0, 1, 788800000, 'SMB0001', 'Order 42 shipped');
