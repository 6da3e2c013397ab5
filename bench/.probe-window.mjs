import { frontEnd } from './front-end.mjs';
const vite = await frontEnd();
const { launch, makeProfile, removeProfile } = await vite.load('/tests/e2e/harness.ts');
const { seedPreferences } = await vite.load('/tests/e2e/equipment.ts');
const profile = await makeProfile();
seedPreferences(profile, { welcomed: true });
const app = await launch(profile);
const s = app.session;
try {
  const r = await s.executeAsync(`
    const done = arguments[0];
    (async () => {
      const call = () => window.__korvoIpc('plugin:os|platform', {});
      const out = {};
      for (let i = 0; i < 200; i++) await call();
      let t = performance.now();
      for (let i = 0; i < 2000; i++) await call();
      out.sequential = (performance.now() - t) / 2000;
      for (const n of [4, 16, 64]) {
        t = performance.now();
        let left = 4000;
        await Promise.all(Array.from({ length: n }, async () => { while (left-- > 0) await call(); }));
        out['inflight' + n] = (performance.now() - t) / 4000;
      }
      t = performance.now();
      for (let i = 0; i < 500; i++) await window.__korvoIpc('db_select', { sql: 'SELECT 1', params: [] });
      out.select = (performance.now() - t) / 500;
      return out;
    })().then(done, (e) => done(String(e)));`);
  console.log(JSON.stringify(r));
} finally {
  await app.stop();
  await vite.close();
  await removeProfile(profile);
}
