#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks a host's MQTT discovery configs the way Home Assistant reads them.

Connects to the broker with paho-mqtt, collects the retained configs of one
node, and checks each against the fields Home Assistant documents for its
component (required fields present, every field of the right type, no field
the component does not know). Renders the templates with Jinja2, as Home
Assistant does: the availability topics must say available, every state
topic must give a state of the component's kind. With --write it then sends
to each command topic what Home Assistant would send (a switch its
payload_on or payload_off, a number str(value), a text its command template)
and waits until the state topic shows the new state.

Prints one JSON object: the entities with their states, the writes and the
problems found; exits 1 when there are problems.
"""
import argparse
import json
import math
import re
import sys
import threading
import time

import jinja2
import paho.mqtt.client as mqtt

# From Home Assistant's MQTT integration pages (sensor, binary_sensor,
# switch, number, text): the required field of each component, and the
# fields each takes with their types.
REQUIRED = {
    "sensor": ["state_topic"],
    "binary_sensor": ["state_topic"],
    "switch": ["command_topic"],
    "number": ["command_topic"],
    "text": ["command_topic"],
}
COMMON = {
    "availability": list,
    "availability_mode": str,
    "device": dict,
    "origin": dict,
    "name": str,
    "unique_id": str,
    "qos": int,
    "value_template": str,
    "state_topic": str,
    "device_class": str,
}
FIELDS = {
    "sensor": {"unit_of_measurement": str, "state_class": str,
               "suggested_display_precision": int},
    "binary_sensor": {"payload_on": str, "payload_off": str},
    "switch": {"command_topic": str, "command_template": str, "payload_on": str,
               "payload_off": str, "state_on": str, "state_off": str},
    "number": {"command_topic": str, "command_template": str, "min": (int, float),
               "max": (int, float), "step": (int, float), "unit_of_measurement": str,
               "mode": str},
    "text": {"command_topic": str, "command_template": str, "min": int, "max": int,
             "mode": str, "pattern": str},
}
LEVEL = re.compile(r"^[a-zA-Z0-9_-]+$")

templates = jinja2.Environment()


def render(template, payload):
    """A state or availability template, with value and value_json as Home Assistant
    gives them."""
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return templates.from_string(template).render(value=payload, value_json=value_json).strip()


class Broker:
    def __init__(self, port):
        self.lock = threading.Lock()
        self.last = {}  # topic -> (payload text, retained)
        self.client = mqtt.Client()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port, 30)
        self.client.subscribe("#", 1)
        self.client.loop_start()

    def on_message(self, _client, _userdata, message):
        with self.lock:
            self.last[message.topic] = (message.payload.decode("utf-8"), message.retain)

    def get(self, topic):
        with self.lock:
            return self.last.get(topic)

    def topics(self):
        with self.lock:
            return dict(self.last)

    def wait(self, done, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.02)
        return done()


def check_config(topic, config, problems):
    levels = topic.split("/")
    component = levels[-4]
    where = topic
    if component not in REQUIRED:
        problems.append(f"{where}: unknown component {component}")
        return
    for level in levels[-3:-1]:
        if not LEVEL.match(level):
            problems.append(f"{where}: '{level}' is not a valid node or object id")
    for field in REQUIRED[component]:
        if field not in config:
            problems.append(f"{where}: required field {field} missing")
    known = dict(COMMON)
    known.update(FIELDS[component])
    for field, value in config.items():
        if field not in known:
            problems.append(f"{where}: {component} has no field {field}")
        elif not isinstance(value, known[field]) or isinstance(value, bool):
            problems.append(f"{where}: {field} is {type(value).__name__}")
    device = config.get("device", {})
    if not device.get("identifiers"):
        problems.append(f"{where}: device without identifiers")
    if not isinstance(config.get("origin", {}).get("name"), str):
        problems.append(f"{where}: origin without a name")
    if config.get("availability_mode", "latest") not in ("all", "any", "latest"):
        problems.append(f"{where}: availability_mode {config['availability_mode']}")
    for entry in config.get("availability", []):
        if not isinstance(entry.get("topic"), str):
            problems.append(f"{where}: availability entry without a topic")
    if component == "number":
        low, high, step = config.get("min", 1), config.get("max", 100), config.get("step", 1)
        if not low < high or step < 0.001:
            problems.append(f"{where}: min {low}, max {high}, step {step}")
    if component == "text" and not 0 <= config.get("min", 0) <= config.get("max", 255) <= 255:
        problems.append(f"{where}: text length {config.get('min')}..{config.get('max')}")


def state_of(broker, config):
    message = broker.get(config["state_topic"])
    if message is None:
        return None
    return render(config.get("value_template", "{{ value }}"), message[0])


def valid_state(component, config, state):
    if component in ("binary_sensor", "switch"):
        on = config.get("state_on", config.get("payload_on", "ON"))
        off = config.get("state_off", config.get("payload_off", "OFF"))
        return state in (on, off)
    if component == "number" or (component == "sensor" and "unit_of_measurement" in config):
        try:
            float(state)
            return True
        except ValueError:
            return state == "None"
    return True


def ha_number(value):
    # Home Assistant sends a whole number without its fraction.
    return int(value) if float(value).is_integer() else value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--discovery", default="homeassistant")
    parser.add_argument("--node", default="os350")
    parser.add_argument("--expect", type=int, required=True)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    broker = Broker(args.port)
    pattern = re.compile(
        rf"^{re.escape(args.discovery)}/[^/]+/{re.escape(args.node)}/[^/]+/config$")

    def configs():
        return {t: json.loads(p) for t, (p, retained) in broker.topics().items()
                if pattern.match(t) and p}

    problems = []
    if not broker.wait(lambda: len(configs()) >= args.expect, args.timeout):
        problems.append(f"{len(configs())} configs, expected {args.expect}")
    time.sleep(0.3)  # any config more than expected
    found = configs()
    if len(found) != args.expect:
        problems.append(f"{len(found)} configs, expected {args.expect}")
    unique = [c.get("unique_id") for c in found.values()]
    if len(set(unique)) != len(unique):
        problems.append("unique_id used twice")

    entities = {}
    for topic, config in sorted(found.items()):
        check_config(topic, config, problems)
        component = topic.split("/")[-4]
        entity = {"component": component, "available": True}
        for entry in config.get("availability", []):
            ok = broker.wait(lambda: broker.get(entry["topic"]) is not None, args.timeout)
            payload = broker.get(entry["topic"])[0] if ok else None
            if "value_template" in entry and payload is not None:
                payload = render(entry["value_template"], payload)
            if payload != entry.get("payload_available", "online"):
                entity["available"] = False
                problems.append(f"{topic}: {entry['topic']} says {payload}")
        if "state_topic" in config:
            broker.wait(lambda: state_of(broker, config) is not None, args.timeout)
            entity["state"] = state_of(broker, config)
            entity["valid"] = entity["state"] is not None and valid_state(
                component, config, entity["state"])
            if not entity["valid"]:
                problems.append(f"{topic}: state {entity['state']!r}")
        entities[topic] = entity

    writes = {}
    if args.write:
        for topic, config in sorted(found.items()):
            component = entities[topic]["component"]
            state = entities[topic].get("state")
            if "command_topic" not in config or not entities[topic].get("valid"):
                continue
            if component == "switch":
                on = config.get("state_on", config.get("payload_on", "ON"))
                turn_on = state != on
                payload = config.get("payload_on" if turn_on else "payload_off",
                                     "ON" if turn_on else "OFF")
                expected = on if turn_on else config.get("state_off",
                                                         config.get("payload_off", "OFF"))
                shows = lambda s, e=expected: s == e
            elif component == "number":
                step = config.get("step", 1)
                current = float(state) if state != "None" else config.get("min", 1)
                low, high = config.get("min", 1), config.get("max", 100)
                target = next((t for t in (current + step, current - step) if low <= t <= high),
                              low)
                target = round(target / step) * step
                value = ha_number(target)
                if "command_template" in config:
                    payload = templates.from_string(config["command_template"]).render(
                        value=value)
                else:
                    payload = str(value)
                expected = value
                shows = lambda s, t=target, st=step: s != "None" and \
                    math.isclose(float(s), t, abs_tol=st / 2)
            else:  # text
                value = "ha-" + str(int(time.time()) % 1000)
                value = value[:config.get("max", 255)]
                payload = templates.from_string(
                    config.get("command_template", "{{ value }}")).render(value=value)
                expected = value
                shows = lambda s, e=value: s == e
            broker.client.publish(config["command_topic"], payload, qos=1)
            done = broker.wait(lambda: shows(state_of(broker, config) or ""), args.timeout)
            writes[topic] = {"sent": payload, "expected": expected,
                             "state": state_of(broker, config), "done": done}
            if not done:
                problems.append(f"{topic}: sent {payload!r}, state stays "
                                f"{state_of(broker, config)!r}")

    broker.client.loop_stop()
    print(json.dumps({"entities": entities, "writes": writes, "problems": problems}))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
