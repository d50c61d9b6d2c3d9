import type { CSSProperties } from 'react';

const rootStyle: CSSProperties = {
  minHeight: '100vh',
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'center',
  justifyContent: 'center',
  gap: '0.5rem',
  background: 'rgb(27, 38, 54)',
  color: 'rgb(230, 236, 243)',
};

export default function App() {
  return (
    <main style={rootStyle}>
      <h1 style={{ margin: 0, fontWeight: 600 }}>Kelvoran</h1>
      <p role="status" style={{ margin: 0, opacity: 0.8 }}>
        Загрузка…
      </p>
    </main>
  );
}
