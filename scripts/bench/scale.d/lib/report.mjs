// The summary printed at the end: one table per round, then the speech steps
// and the kill test in words.
function table(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c] ?? '').length)));
  return rows.map((r) => r.map((v, c) => String(v ?? '').padEnd(widths[c])).join('  ').trimEnd()).join('\n');
}

const v = (x, unit = '') => (x === null || x === undefined ? '-' : `${x}${unit}`);
const inst = (list) => list.map((i) => `${v(i.peakRssMb)}/${v(i.peakThreads)}`).join(' ');

export function printSummary(out) {
  console.log('');
  console.log(`Scale benchmark: ${out.seconds} s per load, ${out.haproxy}, PostgreSQL ${out.postgres}, ${out.cores} cores`);
  if (out.speechModel.decodeCost) {
    const d = out.speechModel.decodeCost;
    console.log(`Speech model: ${out.speechModel.dir}: decode ${d.cpu_per_audio_second} CPU s per audio s on one core (${d.finals}/${d.bursts} bursts heard)`);
  }
  if (out.flagsMissing.length) console.log(`Left out (not in this binary yet): ${out.flagsMissing.join(' ')}`);
  console.log('CPU us/req: the instances\' and HAProxy\'s CPU time over the load divided by the requests served; db: PostgreSQL\'s; others on core: what else ran on an instance\'s own core (share of it)');
  for (const [n, r] of Object.entries(out.rounds)) {
    console.log('');
    console.log(`Round ${n}: ${r.instances} instance${r.instances > 1 ? 's' : ''} behind HAProxy${r.pinnedCores.every((c) => c !== null) ? `, one core each (${r.pinnedCores.join(', ')})` : ''}`);
    if (r.discovery) {
      console.log(`  discovery answers ${v(r.discovery.answer ?? r.discovery.error)}${r.discovery.pointsAtHaproxy ? ' (HAProxy)' : ` — not HAProxy's ${r.discovery.haproxy}`}`);
    }
    if (r.pkce) console.log(`  PKCE: the login form carries the challenge: ${r.pkce.carriedByLoginForm ? 'yes' : 'no'}; the verifier is ${r.pkce.verifier}`);
    if (r.idleCpuShare) console.log(`  idle: each instance uses ${r.idleCpuShare.join(', ')} of a core`);
    const rows = [['load', 'clients', 'req/s', 'p50 ms', 'p99 ms', 'errors', 'CPU us/req inst+hap', '(hap)', 'db us/req', 'inst CPU share', 'others on core', 'RSS MB/threads']];
    for (const kind of ['info', 'signin', 'model']) {
      const f = r.loads[kind];
      if (!f) continue;
      rows.push([kind, f.concurrency, f.perSecond, f.p50Ms, f.p99Ms, f.errors, f.cpuUsPerRequest.instancesAndHaproxy, f.cpuUsPerRequest.haproxy, f.cpuUsPerRequest.postgres, f.instanceCpuShare.join(' '), (f.othersOnInstanceCores ?? []).map((x) => v(x)).join(' '), inst(f.instances)]);
    }
    if (rows.length > 1) console.log(table(rows).replace(/^/gm, '  '));
    if (r.loads.model) console.log(`  model: time to first event p50 ${v(r.loads.model.firstEventP50Ms)} ms, p99 ${v(r.loads.model.firstEventP99Ms)} ms`);
    for (const kind of ['info', 'signin', 'model']) {
      const f = r.loads[kind];
      if (f && r.instances > 1) console.log(`  ${kind} balanced: ${JSON.stringify(f.balancing.kelvoran_http_instances)}`);
    }
    const s = r.loads.speech;
    if (s) {
      const srows = [['streams', 'kept up', 'finals', 'delay p50/p99/max ms', 'CPU share/instance', 'CPU s/audio s', 'others on core', 'RSS MB/threads', 'why not']];
      for (const st of s.steps) {
        srows.push([st.streams, st.keptUp ? 'yes' : 'no', `${st.finals}/${st.bursts}`, `${v(st.delayP50Ms)}/${v(st.delayP99Ms)}/${v(st.delayMaxMs)}`, st.instanceCpuShare.join(' '), v(st.cpuPerAudioSecond), (st.othersOnInstanceCores ?? []).map((x) => v(x)).join(' '), inst(st.instances), st.fellBehind.join('; ')]);
      }
      console.log('  speech (real-time streams):');
      console.log(table(srows).replace(/^/gm, '    '));
      console.log(`  speech: ${s.sustainedStreams} streams kept up on ${s.cores} core(s): ${v(s.streamsPerCore)} per core (from the CPU a stream costs: ${v(s.streamsPerCoreByCpu)} per core at RTF 0.5)`);
    }
    const k = r.loads.kill;
    if (k) {
      console.log(`  kill test: instance 1 killed (SIGKILL) at ${k.killedAtS} s; HAProxy marked it down after ${v(k.markedDownAfterMs)} ms`);
      for (const [kind, h] of Object.entries(k.http)) {
        console.log(`    ${kind}: ${h.requests} requests; in flight at the kill ${h.inFlightAtKill}, of which failed ${h.failedInFlight}; started after ${h.startedAfterKill}, failed ${h.failedAfterKill}`);
      }
      console.log(`    every request after the kill succeeded: ${k.everyLaterRequestSucceeded ? 'yes' : 'NO'}`);
      console.log(`    speech: ${k.speech.streams} conversations, ${k.speech.failedStreams} streams broke (${k.speech.failureCodes.join(', ') || 'none'}), ${k.speech.reopened} reopened on the other instance, ${k.speech.finalsAfterReopen} finals after reopening; finals ${k.speech.finals}/${k.speech.bursts}`);
      const mm = k.minutes;
      console.log(`    minutes: ${mm.sessions} sessions, charged ${mm.minutesCharged}, taken from balances ${mm.minutesTaken}: ${mm.consistent ? 'equal for every account' : `MISMATCH for ${mm.mismatched.map((a) => a.login).join(', ')}`}${mm.sessionsLeftOpen ? `; ${mm.sessionsLeftOpen} sessions could not be closed` : ''}`);
    }
    if (r.stops) console.log(`  SIGTERM: ${r.stops.map((s) => (s.ended ? `instance ${s.instance} ${s.ended}` : `instance ${s.instance} exit ${s.exitCode ?? s.signal} in ${s.ms} ms`)).join(', ')}`);
  }
}
