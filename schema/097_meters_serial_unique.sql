-- A serial number names one meter in the whole registry, in any portal: a
-- second meter with the same serial number (compared as the registry compares
-- them, without regard to letter case) is refused by the database itself, so
-- two requests adding the same meter at once cannot both succeed. The unique
-- key serves the lookups by serial number that the plain key served.
CREATE UNIQUE INDEX IF NOT EXISTS meters_serialnumber_unique ON meters (serialnumber);
DROP INDEX IF EXISTS meters_serialnumber ON meters;
