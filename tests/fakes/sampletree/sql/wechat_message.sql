-- One shard of WeChat's message databases (DB/message_<n>.sqlite). Every chat has its own table
-- "Chat_" + MD5 hex of the chat's user name, made by the builder; the shard also keeps a list of
-- the chats it holds.
CREATE TABLE Hello (UsrName TEXT PRIMARY KEY, LastLocalID INTEGER DEFAULT 0);
