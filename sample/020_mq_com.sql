-- The communication types of a local run: two connector-driven AMI types,
-- STS tokens and meters without a remote link, with a few reading sources.
INSERT INTO com (com, smart, managed)
SELECT v.com, v.smart, v.managed FROM (
  SELECT 'MultiSpeak' AS com, 1 AS smart, 1 AS managed UNION ALL
  SELECT 'MultiSpeak_MLPP', 1, 1 UNION ALL
  SELECT 'STS', 0, 0 UNION ALL
  SELECT 'none', 0, 0
) AS v WHERE NOT EXISTS (SELECT 1 FROM com WHERE com.com = v.com);

INSERT INTO read_source (com_id, source, pull_reads)
SELECT c.uniq, v.source, v.pull_reads FROM (
  SELECT 'MultiSpeak' AS com, 'hes' AS source, 1 AS pull_reads UNION ALL
  SELECT 'MultiSpeak_MLPP', 'hes-mlpp', 1 UNION ALL
  SELECT 'STS', 'manual', 0
) AS v JOIN com c ON c.com = v.com
WHERE NOT EXISTS (SELECT 1 FROM read_source r WHERE r.source = v.source);
