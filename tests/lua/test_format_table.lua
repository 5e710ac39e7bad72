-- tools/tolvane_format.lua against the C++ format headers: every fact the
-- inspector takes from the table has the value the module is built with, and
-- the inspector names its facts instead of spelling them out.
local H = require "harness"

local slurp = H.read_file

local FORMAT = dofile("../../tools/tolvane_format.lua")
local INSPECTOR = slurp("../../tools/tolvane-inspect.lua")
local HEADERS = {BLK = "../../blockstream/block_format.hpp", MAR = "../../marshal/marshal_format.hpp"}

-- A constant expression of a header, as far as the headers use them:
-- integer and floating literals (with C suffixes), earlier constants and the
-- <cstdint> limits, unary minus, + - * << and parentheses. Anything else is an
-- error, so that a header written in a new way fails here instead of being
-- skipped.
local LIMITS = {INT32_MAX = 2 ^ 31 - 1, UINT32_MAX = 2 ^ 32 - 1}
local function tokenize(expression)
  local tokens, pos = {}, 1
  while true do
    pos = select(2, expression:find("^%s*", pos)) + 1
    if pos > #expression then return tokens end
    local token = {}
    local _, e, text = expression:find("^0[xX](%x+)[uUlL]*", pos)
    if e then
      token.number = tonumber(text, 16)
    else
      _, e, text = expression:find("^(%d+%.?%d*)[uUlLfF]*", pos)
      if e then
        token.number = tonumber(text)
      else
        _, e, token.name = expression:find("^([%a_][%w_]*)", pos)
        if not e then _, e, token.op = expression:find("^(<<)", pos) end
        if not e then _, e, token.op = expression:find("^([-+*()])", pos) end
        assert(e, "cannot read " .. expression:sub(pos) .. " in " .. expression)
      end
    end
    tokens[#tokens + 1] = token
    pos = e + 1
  end
end

local function evaluate(expression, known)
  local tokens = tokenize(expression)
  local i = 1
  local function peek() return tokens[i] and tokens[i].op end
  local shift
  local function primary()
    local t = tokens[i]
    assert(t, "expression ends early: " .. expression)
    i = i + 1
    if t.number then return t.number end
    if t.name then
      local value = known[t.name] or LIMITS[t.name]
      assert(type(value) == "number", "unknown name " .. t.name .. " in " .. expression)
      return value
    end
    if t.op == "-" then return -primary() end
    assert(t.op == "(", "unexpected " .. tostring(t.op) .. " in " .. expression)
    local v = shift()
    assert(peek() == ")", "missing ) in " .. expression)
    i = i + 1
    return v
  end
  local function product()
    local v = primary()
    while peek() == "*" do i = i + 1 v = v * primary() end
    return v
  end
  local function sum()
    local v = product()
    while peek() == "+" or peek() == "-" do
      local op = peek()
      i = i + 1
      local w = product()
      v = op == "+" and v + w or v - w
    end
    return v
  end
  function shift()
    local v = sum()
    while peek() == "<<" do i = i + 1 v = v * 2 ^ sum() end
    return v
  end
  local v = shift()
  assert(i == #tokens + 1, "trailing tokens in " .. expression)
  return v
end

-- Every constexpr and every string #define of a header, by name.
local function header_facts(path)
  local facts = {}
  for line in slurp(path):gmatch("[^\n]+") do
    local name, expression = line:match("^%s*constexpr%s+[%w_ :]-%s([%w_]+)%s*=%s*(.-)%s*;")
    if name then facts[name] = evaluate(expression, facts) end
    local macro, text = line:match('^%s*#define%s+([%w_]+)%s+"(.*)"%s*$')
    if macro then
      assert(not text:find("\\", 1, true), "an escape in " .. macro .. ": read it here first")
      facts[macro] = text
    end
  end
  return facts
end

local FACTS = {}
for prefix, path in pairs(HEADERS) do FACTS[prefix] = header_facts(path) end

H.case("the header reader reads what the headers hold", function()
  -- Facts of every form the headers use: a hex literal, a shift expression,
  -- a name of an earlier constant, a negative double, a suffixed literal and
  -- a string macro.
  H.eq(FACTS.MAR.MAR_HEADER_MAGIC, 142)
  H.eq(FACTS.BLK.BLK_TYPE_MASK, 2 ^ FACTS.BLK.BLK_TYPE_BITS - 1)
  H.eq(FACTS.MAR.MAR_TAG_LAST, FACTS.MAR.MAR_TAG_THREAD)
  H.eq(FACTS.BLK.BLK_COUNT_LOWEST, -FACTS.BLK.BLK_COUNT_BEYOND)
  H.eq(FACTS.MAR.MAR_FIELD_MAX, 2 ^ 32 - 1)
  H.eq(FACTS.BLK.BLK_STREAM_MAX, 2 ^ 31 - 1)
  H.eq(FACTS.MAR.MAR_MSG_BAD_CODE, "bad code")
  H.eq(evaluate("(1 << 3) - 2 * -4", {}), 16)
  H.truthy(not pcall(evaluate, "sizeof(int)", {}), "an expression it cannot read is an error")
end)

H.case("every entry of the table equals the header's constant of its name", function()
  local entries = 0
  for name, value in pairs(FORMAT) do
    entries = entries + 1
    local prefix = name:match("^(%u+)_")
    H.truthy(FACTS[prefix], name .. " belongs to no header")
    H.truthy(FACTS[prefix][name] ~= nil, name .. " is not in " .. HEADERS[prefix])
    H.eq(value, FACTS[prefix][name], name)
  end
  H.truthy(entries > 0, "the table has entries")
end)

H.case("every fact the inspector names is in the table, and every entry is used", function()
  local used = {}
  for name in INSPECTOR:gmatch("F%.([%u_][%u%d_]*)") do
    used[name] = true
    H.truthy(rawget(FORMAT, name) ~= nil, "the inspector names F." .. name .. ", which the table lacks")
  end
  for name in pairs(FORMAT) do
    H.truthy(used[name], name .. " is in the table, but the inspector does not use it")
  end
end)

H.case("a name the table lacks is an error, not a nil", function()
  local ok, err = pcall(function() return FORMAT.BLK_NO_SUCH_FACT end)
  H.truthy(not ok and tostring(err):find("BLK_NO_SUCH_FACT", 1, true), tostring(err))
end)

-- The inspector's code without its comments and string literals.
local function code_of(source)
  source = source:gsub("%-%-%[(=*)%[.-%]%1%]", " ")
  local out, i = {}, 1
  while i <= #source do
    local c = source:sub(i, i)
    if c == "-" and source:sub(i + 1, i + 1) == "-" then
      i = (source:find("\n", i, true) or #source + 1)
    elseif c == '"' or c == "'" then
      local j = i + 1
      while j <= #source and source:sub(j, j) ~= c do
        j = j + (source:sub(j, j) == "\\" and 2 or 1)
      end
      out[#out + 1] = " "
      i = j + 1
    elseif c == "[" and source:find("^%[=*%[", i) then
      local level = source:match("^%[(=*)%[", i)
      local _, close = source:find("]" .. level .. "]", i, true)
      out[#out + 1] = " "
      i = (close or #source) + 1
    else
      out[#out + 1] = c
      i = i + 1
    end
  end
  return table.concat(out)
end

H.case("the inspector spells out no line code, magic byte or limit", function()
  local literals = {}
  for token in code_of(INSPECTOR):gmatch("%f[%w.]%d[%w.]*") do
    literals[tonumber(token)] = token
  end
  H.truthy(literals[1] and literals[0], "the scan finds the code's own numbers")
  -- The facts that mean nothing but the wire. The marshal depth limit, 256, is
  -- left out: it is also the base of the byte arithmetic.
  local names = {"MAR_HEADER_MAGIC", "BLK_COUNT_FOLLOWS", "BLK_DECODE_DEPTH_LIMIT", "MAR_UPVALUE_INDEX_LIMIT"}
  for name in pairs(FACTS.BLK) do
    if name:find("^BLK_LINE_") then names[#names + 1] = name end
  end
  for _, name in ipairs(names) do
    local value = FACTS[name:sub(1, 3)][name]
    H.truthy(not literals[value], "the inspector spells " .. name .. " as " .. tostring(literals[value]))
  end
end)

H.finish("format table")
