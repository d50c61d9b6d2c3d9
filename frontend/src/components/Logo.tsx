import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

/** The product's logo: two voices as sound bars and the name. */
export function Logo({ size = 56 }: { size?: number }) {
  const bars = [0.35, 0.7, 1, 0.55, 0.85, 0.45, 0.25];
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }} aria-label="Kelvoran" role="img">
      <svg width={size} height={size} viewBox="0 0 56 56" aria-hidden="true">
        <rect x="0" y="0" width="56" height="56" rx="14" fill="#643ba7" />
        {bars.map((h, i) => {
          const height = 36 * h;
          return (
            <rect
              key={i}
              x={8 + i * 6}
              y={28 - height / 2}
              width="4"
              height={height}
              rx="2"
              fill={i % 2 === 0 ? '#ffffff' : '#56b3a4'}
            />
          );
        })}
      </svg>
      <Typography component="span" sx={{ fontSize: size * 0.6, fontWeight: 600, letterSpacing: 0.5 }}>
        Kelvoran
      </Typography>
    </Box>
  );
}
