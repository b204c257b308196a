#!/usr/bin/env node
// A BACnet/IP controller for the tests, on node-bacnet: a device object and a
// set of analog, binary and multi-state objects; answers Who-Is,
// ReadProperty, ReadPropertyMultiple and WritePropertyMultiple. Every write it
// accepts is printed as one JSON line {"write": {...}} on standard output.
// Like a controller without segmentation, it answers a ReadPropertyMultiple
// whose acknowledgement would not fit one APDU (the smaller of its own maximum
// and the requester's) with an Abort, reason segmentation-not-supported, and
// prints {"abort": {...}}. --texts N adds CharacterString Value objects 1..N
// whose present values are --text-length characters long.
//
//   node device.js --ip 127.0.0.2 --port 47809 --device 7049 --analog 1000 --texts 4 --text-length 300
'use strict';

const Bacnet = require('node-bacnet');
const asn1 = require('node-bacnet/lib/asn1');
const apdu = require('node-bacnet/lib/apdu');
const npdu = require('node-bacnet/lib/npdu');
const rpm = require('node-bacnet/lib/services/read-property-multiple');
const wpm = require('node-bacnet/lib/services/write-property-multiple');

// The library reads only the first object of a WritePropertyMultiple request;
// split the request into its objects (each runs from its identifier to the
// closing tag 1 that matches) and read each one with the library.
const decodeOneObject = wpm.decode;
wpm.decode = (buffer, offset, apduLen) => {
  const end = offset + apduLen;
  const objects = [];
  let pos = offset;
  while (pos < end) {
    let p = pos + asn1.decodeTagNumberAndValue(buffer, pos).len + 4;  // context tag 0, object identifier
    let depth = 0;
    do {
      const meta = buffer[p];
      const tag = asn1.decodeTagNumberAndValue(buffer, p);
      p += tag.len;
      const context = (meta & 0x08) !== 0;
      const lvt = meta & 0x07;
      if (context && lvt === 6) depth++;
      else if (context && lvt === 7) depth--;
      else if (context || (meta >> 4) !== 1) p += tag.value;  // an application Boolean has no content
    } while (depth > 0 && p < end);
    const one = decodeOneObject(buffer, pos, p - pos);
    if (!one) return undefined;
    objects.push(one);
    pos = p;
  }
  if (objects.length === 0) return undefined;
  return {len: apduLen, objectId: objects[0].objectId, values: objects[0].values, objects};
};

const E = Bacnet.enum;
const T = E.ApplicationTag;

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const ip = arg('ip', '127.0.0.2');
const port = Number(arg('port', '47809'));
const deviceId = Number(arg('device', '7049'));
const analog = Number(arg('analog', '10'));
const maxApdu = Number(arg('max-apdu', '1476'));
const texts = Number(arg('texts', '0'));
const textLength = Number(arg('text-length', '300'));

const objects = new Map();
const key = (type, instance) => type + ':' + instance;
function add(type, instance, name, value) {
  objects.set(key(type, instance), {name, value});
}
add(E.ObjectType.DEVICE, deviceId, 'ranvex test controller', null);
for (let i = 1; i <= analog; i++) add(E.ObjectType.ANALOG_INPUT, i, 'AI ' + i, {type: T.REAL, value: i * 0.5});
add(E.ObjectType.ANALOG_OUTPUT, 1, 'AO 1', {type: T.REAL, value: 0});
add(E.ObjectType.ANALOG_VALUE, 1, 'AV 1', {type: T.REAL, value: 21.5});
add(E.ObjectType.BINARY_INPUT, 1, 'BI 1', {type: T.ENUMERATED, value: 1});
add(E.ObjectType.BINARY_OUTPUT, 1, 'BO 1', {type: T.ENUMERATED, value: 0});
add(E.ObjectType.BINARY_VALUE, 1, 'BV 1', {type: T.ENUMERATED, value: 0});
add(E.ObjectType.MULTI_STATE_VALUE, 1, 'MSV 1', {type: T.UNSIGNED_INTEGER, value: 2});
for (let i = 1; i <= texts; i++) {
  const text = ('text ' + i + ' ').padEnd(textLength, String.fromCharCode(96 + (i % 26)));
  add(E.ObjectType.CHARACTERSTRING_VALUE, i, 'CSV ' + i, {type: T.CHARACTER_STRING, value: text});
}

// Octets of each maximum APDU length code of a confirmed request.
const apduOctets = [50, 128, 206, 480, 1024, 1476];

const client = new Bacnet({port, interface: ip, broadcastAddress: ip, apduTimeout: 3000});

function errorValue(errorClass, errorCode) {
  return [{value: {type: 'BacnetError', errorClass, errorCode}}];
}

function read(objectId, property) {
  const o = objects.get(key(objectId.type, objectId.instance));
  if (!o) return errorValue(E.ErrorClass.OBJECT, E.ErrorCode.UNKNOWN_OBJECT);
  switch (property.id) {
    case E.PropertyIdentifier.MAX_APDU_LENGTH_ACCEPTED:
      if (objectId.type === E.ObjectType.DEVICE) return [{type: T.UNSIGNED_INTEGER, value: maxApdu}];
      break;
    case E.PropertyIdentifier.OBJECT_NAME:
      return [{type: T.CHARACTER_STRING, value: o.name}];
    case E.PropertyIdentifier.PRESENT_VALUE:
      if (o.value) return [o.value];
      break;
    default:
      break;
  }
  return errorValue(E.ErrorClass.PROPERTY, E.ErrorCode.UNKNOWN_PROPERTY);
}

client.on('whoIs', (data) => {
  const low = data.payload.lowLimit;
  const high = data.payload.highLimit;
  if (low !== undefined && (deviceId < low || deviceId > high)) return;
  client.iAmResponse(data.header.sender, deviceId, E.Segmentation.NO_SEGMENTATION, 15);
});

client.on('readProperty', (data) => {
  const {objectId, property} = data.payload;
  const value = read(objectId, property);
  if (value[0].value && value[0].value.type === 'BacnetError') {
    client.errorResponse(data.header.sender, E.ConfirmedServiceChoice.READ_PROPERTY, data.invokeId,
      value[0].value.errorClass, value[0].value.errorCode);
    return;
  }
  client.readPropertyResponse(data.header.sender, data.invokeId, objectId, property, value);
});

client.on('readPropertyMultiple', (data) => {
  const values = data.payload.properties.map((spec) => ({
    objectId: spec.objectId,
    values: spec.properties.map((property) => ({property, value: read(spec.objectId, property)})),
  }));
  const ack = {buffer: Buffer.alloc(65536), offset: 0};
  apdu.encodeComplexAck(ack, E.PduType.COMPLEX_ACK, E.ConfirmedServiceChoice.READ_PROPERTY_MULTIPLE, data.invokeId);
  rpm.encodeAcknowledge(ack, values);
  const limit = Math.min(maxApdu, apduOctets[data.maxApdu] || 1476);
  if (ack.offset > limit) {
    const out = {buffer: Buffer.alloc(64), offset: 4};
    npdu.encode(out, E.NpduControlPriority.NORMAL_MESSAGE, data.header.sender);
    apdu.encodeAbort(out, E.PduType.ABORT | 1, data.invokeId, E.AbortReason.SEGMENTATION_NOT_SUPPORTED);
    client.sendBvlc(data.header.sender, out);
    process.stdout.write(JSON.stringify({abort: {invokeId: data.invokeId, objects: values.length, size: ack.offset}}) + '\n');
    return;
  }
  client.readPropertyMultipleResponse(data.header.sender, data.invokeId, values);
});

client.on('writePropertyMultiple', (data) => {
  for (const {objectId, values} of data.payload.objects) for (const v of values) {
    const o = objects.get(key(objectId.type, objectId.instance));
    if (o && v.property.id === E.PropertyIdentifier.PRESENT_VALUE && v.value.length > 0) {
      o.value = {type: v.value[0].type, value: v.value[0].value};
    }
    process.stdout.write(JSON.stringify({write: {type: objectId.type, instance: objectId.instance,
      property: v.property.id, priority: v.priority, tag: v.value[0] && v.value[0].type,
      value: v.value[0] && v.value[0].value}}) + '\n');
  }
  client.simpleAckResponse(data.header.sender, E.ConfirmedServiceChoice.WRITE_PROPERTY_MULTIPLE, data.invokeId);
});

client.on('error', (err) => {
  process.stderr.write('peer error: ' + err.message + '\n');
  process.exit(1);
});
client.on('listening', () => process.stdout.write(JSON.stringify({listening: {ip, port}}) + '\n'));

process.on('SIGTERM', () => {
  client.close();
  process.exit(0);
});
