-- Keys compare as the registry means them to: without regard to letter case
-- (and width: "Ａ1" is "A1"), every other character itself. The earlier
-- collation, utf8mb4_general_ci, weighed every character beyond the Basic
-- Multilingual Plane the same ("EM-😎" was "EM-😀") and an accented letter
-- as the plain one ("é" was "e"); utf8mb4_uca1400_as_ci keeps them apart
-- ("ß" is not "ss" either). Both pad with spaces: "A " is still "A", and a
-- text of spaces is the empty one.
--
-- Every text column of the service's tables that compares by another
-- collation than a binary one takes this one, and so does each table's
-- default (columns added later) and the database's (tables, temporary tables
-- and the columns of JSON_TABLE made later). Columns that compare byte for
-- byte (passwords, tokens, permission words, push device ids, the serial
-- numbers of meterreads) stay as they are.
--
-- A table is rebuilt only while something of it still compares otherwise, so
-- applying the file again changes nothing. Two rows that the new collation
-- takes for one under a unique key (say serial numbers "Ａ1" and "A1" of
-- meters) stop this step: the server refuses that table's rebuild, naming
-- the key ("Duplicate entry ... for key 'meters_serialnumber_unique'"), and
-- the file stays unapplied; the tables rebuilt before it keep the new
-- collation. No row is dropped or changed: the operator mends the rows (one
-- of the two serial numbers renamed, or the rows merged) and applies the
-- step again. Each rebuild copies its table; on a Galera cluster it holds
-- every node's commits while it runs.
ALTER DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci;

-- The statement that brings one table to the collation ('DO 0' when it is
-- there or the table does not exist), in @key_collation_step.
PREPARE key_collation_of FROM '
SELECT IF(COUNT(t.TABLE_NAME) = 0 OR (COUNT(c.COLUMN_NAME) = 0
          AND MAX(t.TABLE_COLLATION) = ''utf8mb4_uca1400_as_ci''),
       ''DO 0'',
       CONCAT(''ALTER TABLE `'', MAX(t.TABLE_NAME),
              ''` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci'',
              COALESCE(GROUP_CONCAT(
                CONCAT('', MODIFY `'', c.COLUMN_NAME, ''` '', c.COLUMN_TYPE,
                       '' CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci'',
                       IF(c.IS_NULLABLE = ''NO'', '' NOT NULL'', '' NULL''),
                       IF(c.COLUMN_DEFAULT IS NULL, '''', CONCAT('' DEFAULT '', c.COLUMN_DEFAULT)),
                       IF(c.COLUMN_COMMENT = '''', '''', CONCAT('' COMMENT '', QUOTE(c.COLUMN_COMMENT))))
                ORDER BY c.ORDINAL_POSITION SEPARATOR ''''), '''')))
INTO @key_collation_step
FROM information_schema.TABLES t
LEFT JOIN information_schema.COLUMNS c
  ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = t.TABLE_NAME
  AND c.COLLATION_NAME IS NOT NULL AND c.COLLATION_NAME NOT LIKE ''%\\_bin''
  AND c.COLLATION_NAME <> ''utf8mb4_uca1400_as_ci''
WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = ? AND t.TABLE_TYPE = ''BASE TABLE''';

EXECUTE key_collation_of USING 'portals';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'systemusers';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'perms';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'userperms';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'life';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'babel';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'content';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'units';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'customers';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'locations';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'meters';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'unitwallet';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'unitwalltrans';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'meterreads';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'readimports';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'readimportparts';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'readimportseq';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'readimportmeters';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'mq';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'com';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'read_source';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'vendors';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'vendorbalance';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'transactions';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'gl';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'wallet';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'walltrans';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'tariff';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'rateplan';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'tarifffixed';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'kvafixed';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'amical';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'stsmq';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'vendorpayments';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'vantucards';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'specialarrears';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'arrearstype';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'sms';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'email';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'fcmdevice';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'cloudmessage';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'numbers';
EXECUTE IMMEDIATE @key_collation_step;
EXECUTE key_collation_of USING 'service_leases';
EXECUTE IMMEDIATE @key_collation_step;
DEALLOCATE PREPARE key_collation_of;
