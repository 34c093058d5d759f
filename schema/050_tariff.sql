-- The tariff catalogue of each portal: tariffs, their dated per-tier rate
-- plans, monthly fixed charges and kVA fixed charges. The outside vending
-- component reads these tables to price purchases.
--
-- tariff: one row per tariff of a portal; one name per portal (two creations
-- of one name at once cannot both commit).
CREATE TABLE IF NOT EXISTS tariff (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  description VARCHAR(255) NULL,
  muni VARCHAR(128) NULL,
  tariffgroup VARCHAR(64) NOT NULL DEFAULT '',
  UNIQUE KEY tariff_portal_name (portal, tariff),
  KEY tariff_portal_muni (portal, muni)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- rateplan: one price of one tier of a tariff from startdate to enddate
-- (both inclusive).
CREATE TABLE IF NOT EXISTS rateplan (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  service VARCHAR(32) NOT NULL DEFAULT '',
  tier VARCHAR(16) NOT NULL DEFAULT '',
  rate DOUBLE NOT NULL DEFAULT 0,
  startdate DATETIME NULL,
  enddate DATETIME NULL,
  lastmod DATETIME NULL,
  usagebasestart BIGINT NOT NULL DEFAULT 0,
  rateplandesc VARCHAR(255) NULL,
  units VARCHAR(16) NOT NULL DEFAULT '',
  taxable TINYINT(1) NOT NULL DEFAULT 0,
  coa BIGINT NOT NULL DEFAULT 0,
  arcoa BIGINT NOT NULL DEFAULT 0,
  KEY rateplan_tariff (portal, tariff, startdate),
  KEY rateplan_portal_tier (portal, tier)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- tarifffixed: monthly fixed charges; portal "*" holds charges of every portal.
CREATE TABLE IF NOT EXISTS tarifffixed (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  description VARCHAR(255) NOT NULL DEFAULT '',
  amount DOUBLE NOT NULL DEFAULT 0,
  comment VARCHAR(255) NULL,
  taxable TINYINT(1) NOT NULL DEFAULT 0,
  coa VARCHAR(32) NOT NULL DEFAULT '',
  arcoa VARCHAR(32) NOT NULL DEFAULT '',
  KEY tarifffixed_tariff (tariff, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- kvafixed: monthly kVA charges with their three levies; portal "*" as above.
CREATE TABLE IF NOT EXISTS kvafixed (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  voltage BIGINT NULL,
  phases INT NULL,
  stspowermax DOUBLE NULL,
  kvademandrating DOUBLE NULL,
  currentperphase DOUBLE NULL,
  l1desc VARCHAR(255) NULL,
  l1amount DOUBLE NULL,
  l1coa VARCHAR(32) NULL,
  l1arcoa VARCHAR(32) NULL,
  l2desc VARCHAR(255) NULL,
  l2amount DOUBLE NULL,
  l2coa VARCHAR(32) NULL,
  l2arcoa VARCHAR(32) NULL,
  l3desc VARCHAR(255) NULL,
  l3amount DOUBLE NULL,
  l3coa VARCHAR(32) NULL,
  l3arcoa VARCHAR(32) NULL,
  lastmod DATETIME NULL,
  KEY kvafixed_tariff (tariff, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
