-- Makes a headless Ardour session for the DAW test (run by ardour7-lua): 48 kHz,
-- the Dummy backend, one audio track whose region lies at REGION_AT frames with
-- one source file per channel, and a phaser plug-in inserted with settings.
-- Ardour's Lua has no import without its editor, so the region is made by
-- bouncing an empty stretch of the track; the test then puts its own signal
-- into the region's source files. Settings come from the environment:
--   SESSION_DIR, SESSION_NAME   where the session goes
--   CHANNELS                    the track's inputs and outputs (1 or 2)
--   REGION_FRAMES, REGION_AT    the region's length and where it ends up
--   PLUGIN, PLUGIN_TYPE         an LV2 URI, or a LADSPA ID with PLUGIN_TYPE=ladspa
--   SETTINGS                    control values in port order, blank-separated
-- Prints one line per region source file ("source PATH", channel order), where
-- Ardour files the plug-in ("category NAME") and one line per control as Ardour
-- describes it ("control NAME|LOWER|UPPER|DEFAULT|LOGARITHMIC|FORMAT").

local function env(name)
  local value = os.getenv(name)
  if value == nil then error("ardour_session.lua: " .. name .. " is not set") end
  return value
end

local frames = tonumber(env("REGION_FRAMES"))
local region_at = tonumber(env("REGION_AT"))
local channels = tonumber(env("CHANNELS"))

ARDOUR.config():set_hide_dummy_backend(false)
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no Dummy backend")
local session = create_session(env("SESSION_DIR"), env("SESSION_NAME"), 48000)
assert(session, "cannot create the session")
-- The region's own fades would shape the signal before the plug-in sees it.
session:cfg():set_use_region_fades(false)

local track = session:new_audio_track(channels, channels, nil, 1, "Phaser", ARDOUR.PresentationInfo.max_order,
  ARDOUR.TrackMode.Normal, true):front()
local region = track:bounce_range(0, frames, ARDOUR.InterThreadInfo(), track:main_outs(), false, "input")
assert(not region:isnil(), "the bounce made no region")

-- Added as the editor inserts a region, so that Ardour sets the session range from
-- it; then moved, as a user drags it, leaving silence before it in the export.
session:begin_reversible_command("insert region")
track:playlist():add_region(region, Temporal.timepos_t(0), 1, false, 0, 0, false)
session:commit_reversible_command(nil)
for placed in track:playlist():region_list():iter() do placed:set_position(Temporal.timepos_t(region_at)) end

local plugin_type = os.getenv("PLUGIN_TYPE") == "ladspa" and ARDOUR.PluginType.LADSPA or ARDOUR.PluginType.LV2
local plugin = ARDOUR.LuaAPI.new_plugin(session, env("PLUGIN"), plugin_type, "")
assert(not plugin:isnil(), "Ardour does not find the plug-in " .. env("PLUGIN"))
track:add_processor_by_index(plugin, 0, nil, true)
local port = 0
for value in (os.getenv("SETTINGS") or ""):gmatch("%S+") do
  assert(ARDOUR.LuaAPI.set_processor_param(plugin, port, tonumber(value)), "cannot set control " .. port)
  port = port + 1
end

for i = 0, channels - 1 do print("source " .. region:source(i):to_filesource():path()) end
local instance = plugin:to_insert():plugin(0)
print("category " .. instance:get_info().category)
for i = 0, instance:parameter_count() - 1 do
  if instance:parameter_is_control(i) and instance:parameter_is_input(i) then
    local _, _, d = ARDOUR.LuaAPI.plugin_automation(plugin, i)
    print(string.format("control %s|%.9g|%.9g|%.9g|%s|%s", d.label, d.lower, d.upper, d.normal,
      tostring(d.logarithmic), d.print_fmt))
  end
end

session:save_state("", false, false, false, false, false)
close_session()
io.stdout:flush()
