-- The round trip of the mar_decode fuzz target (fuzz_mar_decode.cpp), run in
-- the fuzz state before its globals are fenced: it keeps what it needs as
-- upvalues. Called with the module, the constants, an upvalue reader that
-- never touches upvalue names, and the graph comparer (same_graph of
-- tests/support/test_support.lua); returns check(v), which takes a decoded value and, for a
-- plain graph, checks that it encodes again and decodes to the same graph.
-- Any error of the round trip is a finding.
local T, K, getupvalue, same_graph = ...
local decode, encode = T.mar_decode, T.mar_encode
local type, next, pcall, error, tostring = type, next, pcall, error, tostring
local getmetatable, rawget = getmetatable, rawget
local dump = string.dump

-- Plain: nil, booleans, numbers, strings, tables whose metatable has no
-- __persist hook, and Lua functions, all the way down. Only such graphs
-- re-encode without running code of the string.
local function plain(v, seen)
  local t = type(v)
  if t == "table" then
    if seen[v] then return true end
    seen[v] = true
    local meta = getmetatable(v)
    if meta ~= nil and (type(meta) ~= "table" or rawget(meta, "__persist") ~= nil) then return false end
    for k, x in next, v do
      if not plain(k, seen) or not plain(x, seen) then return false end
    end
    return true
  elseif t == "function" then
    if seen[v] then return true end
    seen[v] = true
    if not pcall(dump, v) then return false end
    local i = 1
    while true do
      local there, x = getupvalue(v, i)
      if not there then return true end
      if not plain(x, seen) then return false end
      i = i + 1
    end
  end
  return t ~= "userdata" and t ~= "thread"
end

-- The constants come back as themselves, never as copies.
local constant = {}
for _, c in next, K do constant[c] = true end
local options = {getupvalue = getupvalue, constants = constant}

return function(v)
  if not plain(v, {}) then return end
  local encoded_ok, again = pcall(encode, v, K)
  if not encoded_ok then
    -- The encoder's own bound; the decoder's is the same, but a body it
    -- counts may hold what the encoder counts as one more level.
    if again:find("^value too deep to encode") then return end
    error("a decoded graph does not encode: " .. tostring(again), 0)
  end
  local decoded_ok, copy = pcall(decode, again, K)
  if not decoded_ok then error("a re-encoded graph does not decode: " .. tostring(copy), 0) end
  same_graph(v, copy, options)
end
