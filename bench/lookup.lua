-- wrk script of the lookup benchmarks: GET <path>?portal=<portal>&<key>=<value>
-- with token authentication, the value drawn uniformly per request from
-- printf(<format>, 1..<count>). Arguments after "--":
--   path key format count portal login token
local path, key, format, count, portal, auth

function init(args)
  path, key, format = args[1], args[2], args[3]
  count, portal = tonumber(args[4]), args[5]
  auth = "token " .. args[6] .. ":" .. args[7]
  -- A seed of its own per wrk thread.
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 100000)
end

function request()
  local value = string.format(format, math.random(1, count))
  return wrk.format("GET", path .. "?portal=" .. portal .. "&" .. key .. "=" .. value,
                    { ["Authorization"] = auth })
end
