-- Device IDs of the push service are case-sensitive tokens: "dev-a" and
-- "Dev-A" are two devices. The column compares byte for byte, so a
-- registration or a removal by ID touches only the rows of exactly that ID.
-- A device ID belongs to one customer of a portal at most.
-- Changed only while the column still compares without regard to case: a
-- binary collation (this one, or the no-pad one that follows) is left as it
-- is, so applying the file again rebuilds nothing.
SET @fcmid_exact = (
  SELECT IF(COUNT(*) = 0,
            'ALTER TABLE fcmdevice MODIFY fcmid VARCHAR(255) COLLATE utf8mb4_bin NOT NULL',
            'DO 0')
  FROM information_schema.COLUMNS
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'fcmdevice' AND COLUMN_NAME = 'fcmid'
    AND COLLATION_NAME IN ('utf8mb4_bin', 'utf8mb4_nopad_bin'));
PREPARE fcmid_exact FROM @fcmid_exact;
EXECUTE fcmid_exact;
DEALLOCATE PREPARE fcmid_exact;
