-- Meter request queue: one row per meter of a command handed to the
-- connector. A new row is open ("INPROGRESS"); the callback, a failed send or
-- the expiry closes it by setting status, completedatetime and result.
-- completedatetime stays NULL while the row is open.
CREATE TABLE IF NOT EXISTS mq (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'INPROGRESS',
  id VARCHAR(64) NOT NULL DEFAULT '',
  command VARCHAR(32) NOT NULL DEFAULT '',
  statustypeid VARCHAR(64) NOT NULL DEFAULT '',
  requestdatetime DATETIME NULL,
  completedatetime DATETIME NULL,
  parameters TEXT NULL,
  result VARCHAR(16) NULL DEFAULT '',
  resultdatetime DATETIME NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  deviceid VARCHAR(64) NULL,
  server VARCHAR(255) NULL,
  login VARCHAR(64) NULL,
  reqid VARCHAR(36) NULL,
  KEY mq_reqid_id (reqid, id),
  KEY mq_status_requestdatetime (status, requestdatetime),
  KEY mq_id_command_status (id, command, status),
  KEY mq_completedatetime (completedatetime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Catalogue of communication types (maintained outside the service, read
-- only). managed: the type is driven through a connector pipe. Names are not
-- unique: the reader keeps the last row of a name.
CREATE TABLE IF NOT EXISTS com (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  com VARCHAR(64) NOT NULL DEFAULT '',
  smart TINYINT(1) NOT NULL DEFAULT 0,
  managed TINYINT(1) NOT NULL DEFAULT 0,
  KEY com_com (com)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Reading sources of the communication types (read only); com_id is the
-- uniq of the type.
CREATE TABLE IF NOT EXISTS read_source (
  com_id INT NOT NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  pull_reads TINYINT(1) NOT NULL DEFAULT 0,
  KEY read_source_com_id (com_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
