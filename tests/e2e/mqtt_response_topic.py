#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# An independent MQTT 5 client (paho-mqtt) for the gateway test: publishes
# one request with a response topic and correlation data, and prints every
# message it then receives on the response topic and on the gateway's own
# result topics, one JSON object per line, until it has COUNT of them or 20 s
# have passed.
#
#   mqtt_response_topic.py PORT REQUEST_TOPIC PAYLOAD RESPONSE_TOPIC COUNT
import json
import sys
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

port, request, payload, response, count = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                           sys.argv[4], int(sys.argv[5]))
received = []
subscribed = []


def on_connect(client, userdata, flags, rc, properties=None):
    client.subscribe([(response, 1), (request.split("/")[0] + "/var/+/+/result", 1)])


def on_subscribe(client, userdata, mid, reason_codes, properties=None):
    subscribed.append(mid)
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = response
    props.CorrelationData = b"corr-7"
    client.publish(request, payload.encode(), qos=1, properties=props)


def on_message(client, userdata, message):
    correlation = getattr(message.properties, "CorrelationData", b"") or b""
    received.append({"topic": message.topic, "payload": message.payload.decode(),
                     "correlation": correlation.decode()})
    print(json.dumps(received[-1]), flush=True)


client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port)
client.loop_start()
deadline = time.monotonic() + 20
while len(received) < count and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.3)  # anything that should not come
client.loop_stop()
client.disconnect()
sys.exit(0 if len(received) >= count else 1)
