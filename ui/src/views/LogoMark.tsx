export function LogoMark({ size = 24 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" aria-hidden="true" className="shrink-0">
      <rect x="0.5" y="0.5" width="47" height="47" rx="13.4" fill="#BFDCC0" stroke="rgba(20,40,27,0.06)" />
      <g transform="translate(9.12 9.12) scale(1.24)" fill="none" stroke="#16291E" strokeWidth="1.7" strokeLinecap="round">
        <circle cx="6.5" cy="12" r="2.1" fill="#16291E" stroke="none" />
        {[
          [6.2, 1],
          [9.6, 0.55],
          [12.8, 0.28],
        ].map(([r, o]) => {
          // A right-opening arc around the dot: from 60° above to 60° below the axis.
          const a = Math.PI / 3;
          const x = 6.5 + r * Math.cos(a);
          const y1 = 12 - r * Math.sin(a);
          const y2 = 12 + r * Math.sin(a);
          return <path key={r} d={`M ${x} ${y1} A ${r} ${r} 0 0 1 ${x} ${y2}`} opacity={o} />;
        })}
      </g>
    </svg>
  );
}
