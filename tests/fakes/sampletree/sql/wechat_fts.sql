-- WeChat's full-text-search database of one account (fts/fts_message.db).
CREATE TABLE fts_username_id (usernameid INTEGER PRIMARY KEY, username TEXT, shardid INTEGER);
CREATE TABLE fts_message_index (docid INTEGER, usernameid INTEGER, localid INTEGER, tableindex INTEGER);
CREATE TABLE fts_message_table_0_content (docid INTEGER, usernameid INTEGER, localid INTEGER, content TEXT);
CREATE TABLE fts_message_shard_0_content (usernameid INTEGER, localid INTEGER, content TEXT);
