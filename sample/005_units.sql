-- Unit names of a local run.
INSERT INTO units (units, description)
SELECT v.u, v.d FROM (
  SELECT 'kWh' AS u, 'kilowatt-hours of electricity' AS d
  UNION ALL SELECT 'm3', 'cubic metres of water'
  UNION ALL SELECT 'gal', 'US gallons of water'
  UNION ALL SELECT 'therm', 'therms of gas'
) AS v
WHERE NOT EXISTS (SELECT 1 FROM units WHERE units = v.u);
