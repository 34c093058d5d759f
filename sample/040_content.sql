-- Message templates of the sample tenant "demo", in English: the notices a
-- customer is sent after a wallet adjustment (a top-up of the currency or the
-- unit wallet) and after an arrears import. Placeholders are keys in square
-- brackets; an adjustment may be negative, so the texts say "adjusted".
INSERT INTO content (portal, contentid, lang, content, comments)
SELECT 'demo', v.id, 'en', v.text, v.comments FROM (
  SELECT 'smscurrwalladj' AS id,
    'Account [account]: your wallet was adjusted by [amount]. Balance: [wallet].' AS text,
    'currency wallet adjustment' AS comments
  UNION ALL SELECT 'smsunitwalladj',
    'Account [account]: your unit wallet was adjusted by [unit_amt] [units]. Balance: [wallet] [units].',
    'unit wallet adjustment'
  UNION ALL SELECT 'smsarrearsissue',
    'Account [account]: arrears entry [amount] from [start_date].',
    'arrears issued'
) AS v
WHERE NOT EXISTS (SELECT 1 FROM content c WHERE c.portal = 'demo' AND c.contentid = v.id AND c.lang = 'en');
