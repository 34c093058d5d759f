-- STS token requests, shared with the outside token module: the service
-- inserts a "CREATE" row with the meter's STS parameters; the module answers
-- by setting status "CREATED", token1 (and token2 for two-part tokens, or the
-- reason of a refusal "Error: <digits>..."), complete_dt and token_time. The
-- service marks a row it gave up on "FAILED" with complete_dt. Every
-- statement of the service names the request time request_dt, the
-- completion time complete_dt and the meter edsn.
CREATE TABLE IF NOT EXISTS stsmq (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'CREATE',
  command VARCHAR(32) NOT NULL DEFAULT '',
  edsn VARCHAR(64) NOT NULL DEFAULT '',
  amount FLOAT NOT NULL DEFAULT 0,
  request_dt DATETIME NULL,
  key_type INT NOT NULL DEFAULT 0,
  sgc VARCHAR(16) NOT NULL DEFAULT '',
  ti FLOAT NOT NULL DEFAULT 0,
  krn BIGINT NOT NULL DEFAULT 0,
  ken BIGINT NOT NULL DEFAULT 0,
  base_date INT NOT NULL DEFAULT 0,
  tid DATETIME NULL,
  token1 VARCHAR(255) NULL,
  token2 VARCHAR(255) NULL,
  complete_dt DATETIME NULL,
  token_time DATETIME NULL,
  -- the module's queue, a meter's recent tokens and rows, the purge of old rows
  KEY stsmq_status (status),
  KEY stsmq_edsn_token_time (edsn, token_time),
  KEY stsmq_portal_edsn (portal, edsn),
  KEY stsmq_request_dt (request_dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
