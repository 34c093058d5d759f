-- Staff and vendor users, permission definitions and permission grants.
-- A user is identified by (portal, login). passwd holds the SHA-1 digest of
-- the password (40 lower-case hex characters); passwd and token compare
-- byte for byte (binary collation). Columns that the reader refuses as NULL
-- are NOT NULL with a default, so writers that leave them out (token and
-- fromip are not written on creation) give readable rows.
CREATE TABLE IF NOT EXISTS systemusers (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  passwd VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  token VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  systemrole VARCHAR(32) NOT NULL DEFAULT '',
  seclevel BIGINT NOT NULL DEFAULT 0,
  active TINYINT(1) NOT NULL DEFAULT 0,
  lastlogin DATETIME NULL,
  created DATETIME NULL,
  lastmod DATETIME NULL,
  editdata TINYINT(1) NOT NULL DEFAULT 0,
  group1 VARCHAR(64) NULL,
  group2 VARCHAR(64) NULL,
  group3 VARCHAR(64) NULL,
  vendor TINYINT(1) NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  vendorlimit DECIMAL(14,2) NULL,
  speciallimit DECIMAL(14,2) NULL,
  fromip VARCHAR(64) NOT NULL DEFAULT '',
  phone1 VARCHAR(32) NULL,
  phone2 VARCHAR(32) NULL,
  sms1 VARCHAR(32) NULL,
  sms2 VARCHAR(32) NULL,
  email VARCHAR(255) NULL,
  blockedaccounts TEXT NULL,
  stationidlist TEXT NULL,
  UNIQUE KEY systemusers_portal_login (portal, login),
  KEY systemusers_login (login, active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Permission definitions, maintained outside the service (only rows with
-- active = 1 count).
CREATE TABLE IF NOT EXISTS perms (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  cat VARCHAR(64) NOT NULL DEFAULT '',
  subcat VARCHAR(64) NOT NULL DEFAULT '',
  perm VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  description VARCHAR(255) NOT NULL DEFAULT '',
  longdesc TEXT NOT NULL DEFAULT '',
  active TINYINT(1) NOT NULL DEFAULT 1,
  UNIQUE KEY perms_perm (perm)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Permissions granted to users, by name; one row per (portal, login, perm).
CREATE TABLE IF NOT EXISTS userperms (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  login VARCHAR(64) NOT NULL,
  perm VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY userperms_portal_login_perm (portal, login, perm)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
