-- Register readings of meters: one row per reading. usagediff is the energy
-- used since the meter's previous good reading (status neither 'SUSPECT' nor
-- 'INVALID'), in watt-hours; the registers are watt-hours and var-hours.
-- A meter has at most one reading per instant: a second one is dropped as a
-- duplicate. Serial numbers compare byte for byte here; the import stores a
-- reading under its meter's own spelling (meters compares them without
-- regard to letter case), so one meter has one spelling. Every column that an
-- insert may leave out has a non-NULL default; billingtimestamp and xml stay
-- nullable for rows written by other components.
CREATE TABLE IF NOT EXISTS meterreads (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  locid VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  serialnumber VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  deviceid VARCHAR(64) NOT NULL DEFAULT '',
  source VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT '',
  billingtimestamp DATETIME NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  multiplier DOUBLE NOT NULL DEFAULT 1,
  sumforwardactive DOUBLE NOT NULL DEFAULT 0,
  sumreverseactive DOUBLE NOT NULL DEFAULT 0,
  sumforwardreactive DOUBLE NOT NULL DEFAULT 0,
  sumreversereactive DOUBLE NOT NULL DEFAULT 0,
  usagediff BIGINT NOT NULL DEFAULT 0,
  toubucket1wh BIGINT NOT NULL DEFAULT 0,
  timezoneindex BIGINT NOT NULL DEFAULT 0,
  demandpeakw BIGINT NOT NULL DEFAULT 0,
  est BIGINT NOT NULL DEFAULT 0,
  xml TEXT NULL,
  -- the duplicate rule; also serves every lookup by meter: the previous good
  -- reading (newest first), the seven-day average and the date-range reads
  UNIQUE KEY meterreads_serial_time (serialnumber, billingtimestamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
