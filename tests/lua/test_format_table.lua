-- The inspector's table of wire facts, which the build makes from the format
-- headers (tools/tolvane_format.cpp): it holds what the module does, the
-- inspector takes every fact it needs from it, and spells none out itself.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"
local u32 = S.u32

local TOOLS = assert(os.getenv("TOLVANE_INSPECTOR_DIR"),
                     "TOLVANE_INSPECTOR_DIR: the build's tools folder (ctest sets it)")
local FORMAT = dofile(TOOLS .. "/tolvane_format.lua")
local INSPECTOR = assert(S.read_file(TOOLS .. "/tolvane-inspect"))

H.case("the table holds what the module does", function()
  H.eq(Tolvane.mar_encode(nil):byte(1), FORMAT.MAR_HEADER_MAGIC, "the magic byte")
  H.eq(Tolvane.mar_encode(true):byte(2), FORMAT.MAR_TAG_BOOLEAN, "the boolean tag")
  H.eq(Tolvane.mar_encode({}):byte(3), FORMAT.MAR_INLINE, "an inline table's sub-tag")
  H.raises(FORMAT.MAR_MSG_BAD_CODE, Tolvane.mar_decode, string.char(FORMAT.MAR_HEADER_MAGIC, 9))
  H.raises(FORMAT.MAR_MSG_BAD_MAGIC, Tolvane.mar_decode, "x")
  -- Tables nested as deep as the limit decode; one more is refused with the
  -- decoder's message, the limit in it.
  local depth = FORMAT.MAR_DECODE_DEPTH_LIMIT
  local nested = string.char(FORMAT.MAR_HEADER_MAGIC)
  local function table_of(levels)
    local s = string.char(FORMAT.MAR_TAG_TABLE, FORMAT.MAR_INLINE, 0, 0, 0, 0)
    for _ = 2, levels do
      local pair = string.char(FORMAT.MAR_TAG_NUMBER, 0, 0, 0, 0, 0, 0, 240, 63) .. s
      local n = #pair
      s = string.char(FORMAT.MAR_TAG_TABLE, FORMAT.MAR_INLINE) .. u32(n) .. pair
    end
    return s
  end
  H.eq(type(Tolvane.mar_decode(nested .. table_of(depth))), "table", "as deep as the limit")
  H.raises(string.format(FORMAT.MAR_MSG_DECODE_DEPTH, depth), Tolvane.mar_decode, nested .. table_of(depth + 1))
end)

H.case("every fact the inspector names is in the table, and every entry is used", function()
  local used = {}
  for name in INSPECTOR:gmatch("F%.([%u_][%u%d_]*)") do
    used[name] = true
    H.truthy(rawget(FORMAT, name) ~= nil, "the inspector names F." .. name .. ", which the table lacks")
  end
  local entries = 0
  for name in pairs(FORMAT) do
    entries = entries + 1
    H.truthy(used[name], name .. " is in the table, but the inspector does not use it")
  end
  H.truthy(entries > 0, "the table has entries")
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
  for name in pairs(FORMAT) do
    if name:find("^BLK_LINE_") then names[#names + 1] = name end
  end
  for _, name in ipairs(names) do
    local value = FORMAT[name]
    H.truthy(not literals[value], "the inspector spells " .. name .. " as " .. tostring(literals[value]))
  end
end)

H.finish("format table")
