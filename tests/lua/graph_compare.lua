-- Compares an object graph with its copy (a marshal round trip, a clone) for
-- the same identity structure: the walk keeps a one-to-one map between the
-- tables and functions of the two, so one object of the original is one
-- object of the copy and two are two, and each pair has equal contents.
-- Used by the Lua tests and by the mar_decode fuzz target, which embeds this
-- file and runs it in a state whose globals it fences afterwards: everything
-- the walk needs is taken here, when the chunk runs.
--
--   local same_graph = require "graph_compare"
--   same_graph(original, copy, options)
--
-- raises "<path>: <why>" at the first difference. Options, all optional:
--   path        the name of the root in messages (default "value")
--   constants   set of objects that must come through as themselves
--   label       function(object) -> a name that survives the copy, or nil;
--               labels must match, and object keys are paired by label
--   getupvalue  function(f, i) -> tag, value, with tag nil past the last
--               upvalue; tags must match (default debug.getupvalue, whose
--               tag is the upvalue's name)
local type, pairs, ipairs, rawget, getmetatable, tostring, error = type, pairs, ipairs, rawget, getmetatable, tostring, error
local dump, format, sort, concat = string.dump, string.format, table.sort, table.concat
local debug_getupvalue = debug and debug.getupvalue

local function same_primitive(a, b)
  if a ~= a then return b ~= b end
  if a == 0 and b == 0 then return 1 / a == 1 / b end
  return a == b
end

local function text(v)
  if type(v) == "number" then
    if v ~= v then return "nan" end
    if v == 0 then return 1 / v > 0 and "0" or "-0" end
    return format("%.17g", v)
  elseif type(v) == "string" then
    return format("%q", v)
  end
  return tostring(v)
end

local function is_object(v)
  return type(v) == "table" or type(v) == "function"
end

-- A table whose copy its metatable's __persist hook rebuilt: only the
-- metatable must match, the contents are the hook's.
local function persisted(t)
  local meta = getmetatable(t)
  return type(meta) == "table" and rawget(meta, "__persist") ~= nil
end

-- What an object looks like two levels down, to find an object key of one
-- graph among the keys of the other when it has no label.
local function print_of(v, depth)
  local t = type(v)
  if t == "function" then return "F" .. dump(v) end
  if t ~= "table" then return type(v) .. ":" .. text(v) end
  if depth == 0 then return "T" end
  local parts = {}
  for k, x in pairs(v) do parts[#parts + 1] = print_of(k, depth - 1) .. "=" .. print_of(x, depth - 1) end
  sort(parts)
  return "T{" .. concat(parts, ",") .. "}"
end

return function(original, copy, options)
  options = options or {}
  local constants = options.constants or {}
  local label = options.label or function() end
  local getupvalue = options.getupvalue or debug_getupvalue
  local map, back = {}, {}

  local function key_print(k)
    local name = label(k)
    if name ~= nil then return "L" .. text(name) end
    return print_of(k, 2)
  end

  local compare

  -- The keys of a table, in an array. The walk recurses from a loop over
  -- them, not from inside a traversal: under LuaJIT 2.1's JIT a traversal
  -- that the walk re-entered deep down was seen to stop early.
  local function keys_of(t)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    return keys
  end

  local function group_objects(keys)
    local groups = {}
    for _, k in ipairs(keys) do
      if is_object(k) then
        local p = key_print(k)
        groups[p] = groups[p] or {}
        groups[p][#groups[p] + 1] = k
      end
    end
    return groups
  end

  local function compare_pairs(a, b, path)
    local fail = function(why) error(path .. ": " .. why, 0) end
    local keys_a, keys_b = keys_of(a), keys_of(b)
    local count_a, count_b = #keys_a, #keys_b
    for _, k in ipairs(keys_a) do
      if not is_object(k) then compare(rawget(a, k), rawget(b, k), path .. "." .. text(k)) end
    end
    local groups_a, groups_b = group_objects(keys_a), group_objects(keys_b)
    if count_a ~= count_b then fail(count_a .. " pairs became " .. count_b) end
    for p, keys in pairs(groups_a) do
      local other = groups_b[p]
      local name = text(label(keys[1]) or type(keys[1]))
      if other == nil or #other ~= #keys then fail("key " .. name .. " is missing") end
      -- Keys that look alike are paired only when that is certain: one of a
      -- kind, or already mapped by the walk.
      for _, k in pairs(keys) do
        local kb = map[k] or (#keys == 1 and other[1] or nil)
        if kb ~= nil then
          if rawget(b, kb) == nil then fail("key " .. name .. " is missing") end
          compare(k, kb, path .. "[key " .. name .. "]")
          compare(rawget(a, k), rawget(b, kb), path .. "[" .. name .. "]")
        end
      end
    end
  end

  compare = function(a, b, path)
    local fail = function(why) error(path .. ": " .. why, 0) end
    if type(a) ~= type(b) then fail("type " .. type(a) .. " became " .. type(b)) end
    if not is_object(a) then
      if not same_primitive(a, b) then fail(text(a) .. " became " .. text(b)) end
      return
    end
    local name = label(a)
    local named = name ~= nil and " (" .. tostring(name) .. ")" or ""
    if map[a] ~= nil then
      if map[a] ~= b then fail("one object became two" .. named) end
      return
    end
    if back[b] ~= nil then fail("two objects became one" .. named) end
    map[a], back[b] = b, a
    if constants[a] then
      if a ~= b then fail("a constant was copied" .. named) end
      return
    end
    if a == b then fail("an object was not copied" .. named) end
    if name ~= label(b) then fail("label " .. tostring(name) .. " became " .. tostring(label(b))) end
    if type(a) == "function" then
      if dump(a) ~= dump(b) then fail("another chunk") end
      local i = 1
      while true do
        local tag, x = getupvalue(a, i)
        local tag_b, y = getupvalue(b, i)
        if tag ~= tag_b then fail("upvalue " .. i .. " is " .. tostring(tag_b) .. ", not " .. tostring(tag)) end
        if tag == nil then return end
        compare(x, y, path .. "^" .. (type(tag) == "string" and tag or i))
        i = i + 1
      end
    end
    if persisted(a) then
      compare(getmetatable(a), getmetatable(b), path .. "<meta>")
      return
    end
    compare_pairs(a, b, path)
  end

  compare(original, copy, options.path or "value")
end
