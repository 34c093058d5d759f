-- The sample tenant of a local run.
INSERT INTO portals (portal, portalname, header, subheader, footer, welcomepage, theme,
  group1name, group2name, group3name, group4name, group5name, group6name,
  color1a, color2a, color1b, color2b, vcname, created, lastmod,
  mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact,
  defaultsgc, stsmode, taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev)
SELECT 'demo', 'Demo Utility', 'Demo', 'Prepaid electricity', '', '', 'default',
  'Residential', 'Commercial', NULL, NULL, NULL, 'Connection',
  '#004080', '#ffffff', '#e0e0e0', '#000000', 'Vantu Card', NOW(), NOW(),
  'USD', '$', 'pre', '$', NULL, 'support@demo.example',
  '600123', 'STS', 15, 'default', 'default', 'Demo Utility', 0, 'VAT'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM portals WHERE portal = 'demo');
