-- The notes database of the sample notes app (an app of the sample phone only).
CREATE TABLE notebook (id INTEGER PRIMARY KEY, title TEXT NOT NULL, created REAL);
CREATE TABLE note (
  id INTEGER PRIMARY KEY,
  notebook_id INTEGER REFERENCES notebook(id),
  title TEXT,
  body TEXT,
  modified REAL
);
CREATE INDEX note_notebook ON note(notebook_id);
INSERT INTO notebook VALUES (1, 'Coast', 788961600.0);
INSERT INTO notebook VALUES (2, '家', 788965200.0);
INSERT INTO note VALUES (1, 1, 'Tide tables', 'High water 06:12, low water 12:31.', 788961900.0);
INSERT INTO note VALUES (2, 1, NULL, 'An untitled note', 788962000.0);
INSERT INTO note VALUES (3, 2, '购物清单', '牛奶, 面包', 788965300.0);
