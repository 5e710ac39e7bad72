-- The graph comparison that the marshal tests and the mar_decode fuzz target
-- share (test_support.same_graph): real copies pass, and each kind of difference is
-- reported, with labels and without (the fuzz target has none), and with the
-- fuzz target's way of reading upvalues.
local H = require "harness"
local Tolvane = require "Tolvane"
local S = require "test_support"
local same_graph = S.same_graph
local clone = Tolvane.mar_clone

-- The fuzz target reads upvalues without their names.
local function nameless_upvalue(f, i)
  local name, v = debug.getupvalue(f, i)
  if name == nil then return nil end
  return true, v
end

local option_sets = {
  {"labels", {label = S.label}},
  {"no labels", {}},
  {"no labels, nameless upvalues", {getupvalue = nameless_upvalue}},
}

local function with(options, extra)
  local merged = {}
  for k, v in pairs(options) do merged[k] = v end
  for k, v in pairs(extra or {}) do merged[k] = v end
  return merged
end

-- Graphs whose marshal copy must compare equal to them.
local function cyclic()
  local t = {id = "t"}
  t.self, t[t] = t, t
  return t
end
local function shared_parts()
  local a = {id = "a", 1}
  return {id = "root", a, a, {a}, [a] = a}
end
local function closures()
  local shared, own = {id = "s"}, 7
  local get = function() return shared, own end
  local set = function(v) shared = v end
  return {id = "root", get, set, shared}
end
local function object_keys()
  return {id = "root", [{id = "k1", 1}] = "one", [{id = "k2", 2}] = "two", [{id = "k3", 1, 2}] = {3}}
end
local function persisted()
  local meta = {id = "meta"}
  meta.__persist = function(o)
    local id = o.id
    return function() return setmetatable({id = id}, meta) end
  end
  local p = setmetatable({id = "p", hidden = {1, 2}}, meta)
  return {id = "root", p, p}
end

local equal = {
  {"primitives", function() return {id = "root", 1, -0.5, 0 / 0, 1 / 0, "s", "a\0b", true, false} end},
  {"a cycle and a table key to itself", cyclic},
  {"shared parts", shared_parts},
  {"closures sharing an upvalue", closures},
  {"object keys", object_keys},
  {"persisted objects rebuilt by their hook", persisted},
}
for _, set in ipairs(option_sets) do
  for _, row in ipairs(equal) do
    H.case(set[1] .. ": a copy of " .. row[1] .. " is the same graph", function()
      local original = row[2]()
      same_graph(original, clone(original), set[2])
    end)
  end
end

H.case("constants come through as themselves", function()
  local c = {id = "c"}
  local original = {id = "root", c, {c}}
  for _, set in ipairs(option_sets) do
    same_graph(original, clone(original, {c}), with(set[2], {constants = {[c] = true}}))
  end
end)

-- Each row: a name, a function returning original and copy, the constants,
-- and the text the report must contain.
local function pair(a, b) return function() return a, b end end
-- Computed: Lua 5.1 keeps one constant for 0 and -0 in a chunk.
local function negated(x) return -x end
local differences = {
  {"-0 for 0", pair({0}, {negated(0)}), nil, "0 became -0"},
  {"a number for NaN", pair({0 / 0}, {1}), nil, "nan became 1"},
  {"a string for a number", pair({1}, {"1"}), nil, "type number became string"},
  {"a lost field", pair({1, 2}, {1}), nil, "type number became nil"},
  {"an added field", pair({1}, {1, 2}), nil, "1 pairs became 2"},
  {"a changed field", pair({x = "a"}, {x = "b"}), nil, '"a" became "b"'},
  {"a changed nested field", pair({{{1}}}, {{{2}}}), nil, "value.1.1.1: 1 became 2"},
  {"an object key that changed", pair({[{1}] = true}, {[{2}] = true}), nil, "is missing"},
  {"the value under an object key", pair({[{1}] = 1}, {[{1}] = 2}), nil, "1 became 2"},
  {"an object not copied", function() local a = {} return {a}, {a} end, nil, "an object was not copied"},
  {"sharing lost", function() local a = {} return {a, a}, {{}, {}} end, nil, "one object became two"},
  {"sharing added", function() local a = {} return {{}, {}}, {a, a} end, nil, "two objects became one"},
  {"a cycle broken", function() local t = {} t.self = t return t, {self = {}} end, nil, "one object became two"},
  {"a constant copied", function() local c = {} return {c}, {{}} end, "first", "a constant was copied"},
  {"another chunk", pair({function() return 1 end}, {function() return 2 end}), nil, "another chunk"},
  {"an upvalue changed", function()
    local function make(v) return function() return v end end
    return {make(1)}, {make(2)}
  end, nil, "1 became 2"},
  {"upvalues no longer shared", function()
    local function make(v) return {function() return v end, function(x) v = x end} end
    local shared_a, shared_b = {}, {}
    local a = make(shared_a)
    local f1, f2 = make(shared_b)[1], make({})[2]
    return a, {f1, f2}
  end, nil, "one object became two"},
  {"a persisted object's metatable", function()
    local function hook() return function() end end
    return {setmetatable({}, {__persist = hook()})}, {setmetatable({}, {__persist = hook(), extra = 1})}
  end, nil, "value.1<meta>: 1 pairs became 2"},
}
for _, set in ipairs(option_sets) do
  for _, row in ipairs(differences) do
    H.case(set[1] .. ": reports " .. row[1], function()
      local a, b = row[2]()
      local constants = row[3] == "first" and {[a[1]] = true} or nil
      local ok, err = pcall(same_graph, a, b, with(set[2], {constants = constants}))
      H.eq(ok, false, "outcome")
      H.truthy(tostring(err):find(row[4], 1, true), "report " .. tostring(err) .. " names " .. row[4])
    end)
  end
end

H.case("labels: a changed label and a relabelled object key", function()
  local rows = {
    {{id = "root", {id = "a"}}, {id = "root", {id = "b"}}, "label a became b"},
    {{id = "root", [{id = "k"}] = 1}, {id = "root", [{id = "j"}] = 1}, 'key "k" is missing'},
  }
  for _, row in ipairs(rows) do
    local ok, err = pcall(same_graph, row[1], row[2], {label = S.label})
    H.truthy(not ok and tostring(err):find(row[3], 1, true), row[3] .. ": " .. tostring(err))
  end
end)

H.case("the path names the root given", function()
  local ok, err = pcall(same_graph, {1}, {2}, {path = "copy"})
  H.eq(ok, false)
  H.eq(err, "copy.1: 1 became 2")
end)

H.finish("test_graph_compare")
