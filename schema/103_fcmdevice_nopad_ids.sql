-- Device IDs compare exactly, trailing blanks included: "tr" and "tr " are
-- two devices. utf8mb4_bin pads with blanks before comparing (PAD SPACE),
-- so a registration or removal of "tr " also hit the rows of "tr"; the no-pad
-- binary collation compares the bytes as stored. Existing rows are kept.
-- Changed only while the column has another collation, so applying the file
-- again rebuilds nothing.
SET @fcmid_nopad = (
  SELECT IF(COUNT(*) = 0,
            'ALTER TABLE fcmdevice MODIFY fcmid VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL',
            'DO 0')
  FROM information_schema.COLUMNS
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'fcmdevice' AND COLUMN_NAME = 'fcmid'
    AND COLLATION_NAME = 'utf8mb4_nopad_bin');
PREPARE fcmid_nopad FROM @fcmid_nopad;
EXECUTE fcmid_nopad;
DEALLOCATE PREPARE fcmid_nopad;
