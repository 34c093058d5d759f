-- Texts sent to customers, per language.

-- Phrase book: an English phrase and a language give the text to show. The
-- service adds a row (display = the phrase) the first time a phrase is asked
-- for in a language; translators edit display. counter counts the lookups.
CREATE TABLE IF NOT EXISTS babel (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  lang VARCHAR(16) NOT NULL,
  english VARCHAR(512) NOT NULL,
  display TEXT NULL,
  counter BIGINT NOT NULL DEFAULT 0,
  UNIQUE KEY babel_english_lang (english, lang)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Message templates with named placeholders. portal '*' serves every portal;
-- among the matching rows the highest uniq (the newest) wins.
CREATE TABLE IF NOT EXISTS content (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  contentid VARCHAR(64) NOT NULL,
  lang VARCHAR(16) NOT NULL,
  content TEXT NOT NULL,
  comments TEXT NOT NULL,
  KEY content_lookup (contentid, lang, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
