'use strict';
// A browser peer speaking halvern's signalling protocol: signs in to the
// server, calls the identifier in ?call= or answers any incoming call, and
// relays offer, answer and candidates. It reports its state to the page's
// server (POST /report) every 250 ms.
//
//   peer.html?server=ws://127.0.0.1:PORT[&call=ID][&ice=JSON][&case=ANY][&fps=N][&lab=1]
//
// case tells pages apart; fps asks the camera for that frame rate; lab adds
// the record the call lab reads (times in ms since the epoch): a stamp per
// decoded remote frame and per remote audio packet (read every 50 ms, so to
// 50 ms), the bytes sent each second, and when the call connected and failed.

const params = new URLSearchParams(location.search);
const state = {
  id: null, phase: 'signing-in', connection: 'new', error: null,
  framesDecoded: 0, videoBytesReceived: 0, audioBytesReceived: 0, videoBytesSent: 0, audioBytesSent: 0,
  localCandidateType: null, remoteCandidateType: null, offer: '', answer: '',
};
const lab = params.get('lab') ? {frames: [], audio: [], sent: [], connected_at: null, ended_at: null,
                                 end_reason: null} : null;
let ws = null;
let pc = null;
let localStream = null;
let pendingCandidates = [];
let queue = Promise.resolve();

function send(message) {
  ws.send(JSON.stringify(message));
}

function fail(where, error) {
  state.error = `${where}: ${error && error.name ? error.name + ' ' : ''}${error && error.message || error}`;
}

function openConnection() {
  pc = new RTCPeerConnection({iceServers: JSON.parse(params.get('ice') || '[]')});
  for (const track of localStream.getTracks()) pc.addTrack(track, localStream);
  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      send({type: 'ice', candidate: event.candidate.candidate, sdp_mid: event.candidate.sdpMid,
            sdp_m_line_index: event.candidate.sdpMLineIndex});
    }
  };
  pc.onconnectionstatechange = () => {
    state.connection = pc.connectionState;
    if (lab && pc.connectionState === 'connected' && !lab.connected_at) lab.connected_at = Date.now();
    if (lab && pc.connectionState === 'failed' && !lab.ended_at) {
      lab.ended_at = Date.now();
      lab.end_reason = 'failed';
    }
  };
  pc.ontrack = (event) => {
    if (event.track.kind !== 'video') return;
    const video = document.getElementById('remote');
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch(() => {});
  };
}

async function applyRemote(description) {
  await pc.setRemoteDescription(description);
  for (const candidate of pendingCandidates) await pc.addIceCandidate(candidate);
  pendingCandidates = null;
}

async function handle(message) {
  switch (message.type) {
    case 'welcome':
      state.id = message.id;
      state.phase = 'idle';
      break;
    case 'presence':
    case 'presence_join':
      if (params.get('call') && state.phase === 'idle') {
        const online = message.type === 'presence' ? message.online.map((entry) => entry.id) : [message.id];
        if (online.includes(params.get('call'))) {
          state.phase = 'calling';
          send({type: 'call', to_id: params.get('call')});
        }
      }
      break;
    case 'incoming':
      send({type: 'accept', call_id: message.call_id});
      state.phase = 'connected';
      openConnection();
      break;
    case 'accepted': {
      state.phase = 'connected';
      openConnection();
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      state.offer = offer.sdp;
      send({type: 'offer', sdp: offer.sdp});
      break;
    }
    case 'offer': {
      await applyRemote({type: 'offer', sdp: message.sdp});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      state.answer = answer.sdp;
      send({type: 'answer', sdp: answer.sdp});
      break;
    }
    case 'answer':
      state.answer = message.sdp;
      await applyRemote({type: 'answer', sdp: message.sdp});
      break;
    case 'ice': {
      const candidate = {candidate: message.candidate, sdpMid: message.sdp_mid,
                         sdpMLineIndex: message.sdp_m_line_index};
      if (pendingCandidates) pendingCandidates.push(candidate);
      else await pc.addIceCandidate(candidate);
      break;
    }
    case 'rejected':
    case 'hangup':
    case 'peer_gone':
      state.phase = 'ended:' + message.type;
      if (pc) pc.close();
      break;
    case 'error':
      state.error = `${message.code}: ${message.detail}`;
      break;
  }
}

// Counts that grew since the last reading become stamps of now.
const labCounts = {frames: 0, audio: 0};
async function sampleLab() {
  if (!pc) return;
  const now = Date.now();
  const reports = await pc.getStats();
  let sent = 0;
  reports.forEach((report) => {
    const kind = report.kind || report.mediaType;
    if (report.type === 'outbound-rtp') sent += report.bytesSent || 0;
    if (report.type !== 'inbound-rtp') return;
    const [list, count] = kind === 'video' ? ['frames', report.framesDecoded] : ['audio', report.packetsReceived];
    for (let i = labCounts[list]; i < (count || 0); ++i) lab[list].push(now);
    labCounts[list] = Math.max(labCounts[list], count || 0);
  });
  const last = lab.sent[lab.sent.length - 1];
  if (!last || now - last[0] >= 1000) lab.sent.push([now, sent]);
}

async function poll() {
  if (pc) {
    const reports = await pc.getStats();
    const byId = new Map();
    reports.forEach((report) => byId.set(report.id, report));
    // A kind may have several inbound streams (an unsignalled or repair one
    // beside the media): the counts are the largest of them.
    const inbound = {frames: 0, video: 0, audio: 0};
    reports.forEach((report) => {
      const kind = report.kind || report.mediaType;
      if (report.type === 'inbound-rtp' && kind === 'video') {
        inbound.frames = Math.max(inbound.frames, report.framesDecoded || 0);
        inbound.video = Math.max(inbound.video, report.bytesReceived || 0);
      }
      if (report.type === 'inbound-rtp' && kind === 'audio') {
        inbound.audio = Math.max(inbound.audio, report.bytesReceived || 0);
      }
      if (report.type === 'outbound-rtp' && kind === 'video') state.videoBytesSent = report.bytesSent || 0;
      if (report.type === 'outbound-rtp' && kind === 'audio') state.audioBytesSent = report.bytesSent || 0;
      const selected = report.type === 'candidate-pair' && report.state === 'succeeded'
                       && (report.nominated || report.selected);
      if (selected) {
        state.localCandidateType = (byId.get(report.localCandidateId) || {}).candidateType || null;
        state.remoteCandidateType = (byId.get(report.remoteCandidateId) || {}).candidateType || null;
      }
    });
    [state.framesDecoded, state.videoBytesReceived, state.audioBytesReceived] =
        [inbound.frames, inbound.video, inbound.audio];
  }
  document.getElementById('state').textContent = JSON.stringify(state, null, 1);
  const report = lab ? Object.assign({lab}, state) : state;
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)}).catch(() => {});
}

async function main() {
  try {
    const video = {width: 640, height: 480};
    if (params.get('fps')) video.frameRate = Number(params.get('fps'));
    localStream = await navigator.mediaDevices.getUserMedia({audio: true, video});
  } catch (error) {
    fail('getUserMedia', error);
  }
  ws = new WebSocket(params.get('server'));
  ws.onopen = () => send({type: 'hello', id: null, secret: null});
  ws.onmessage = (event) => {
    const message = JSON.parse(event.data);
    queue = queue.then(() => handle(message)).catch((error) => fail(message.type, error));
  };
  ws.onclose = () => { state.phase = 'signed-out'; };
  setInterval(() => { poll().catch((error) => fail('stats', error)); }, 250);
  if (lab) {
    setInterval(() => { sampleLab().catch((error) => fail('lab', error)); }, 50);
  }
}

main();
