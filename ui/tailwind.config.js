/** The theme's named colours, shadows, fonts, type scale and motion. */
const px = (n) => `${n}px`;
const typeScale = [10, 10.5, 11, 11.5, 12, 12.5, 13, 13.5, 14, 14.5, 15, 17, 18, 20, 22, 28];

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'media',
  theme: {
    extend: {
      colors: {
        accent: { DEFAULT: '#1f8a52', hover: '#176b41' },
        surface: {
          DEFAULT: '#f2f5ef',
          raised: '#ffffff',
          sunken: '#e7efe4',
          dark: '#14241b',
          'dark-raised': '#1b3026',
          'dark-sunken': '#0f1a14',
        },
        border: {
          DEFAULT: '#00000014',
          strong: '#00000024',
          dark: '#ffffff1a',
          'dark-strong': '#ffffff29',
        },
        neutral: {
          100: '#f5f5f5',
          200: '#e5e5e5',
          300: '#d4d4d4',
          400: '#88a38c',
          500: '#5e7d63',
          600: '#3e5142',
          700: '#233024',
          800: '#262626',
          900: '#181818',
        },
      },
      fontFamily: {
        sans: ['Inter', '-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'system-ui', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', '"Liberation Mono"', '"Courier New"', 'monospace'],
      },
      fontSize: Object.fromEntries(typeScale.map((n) => [String(n), px(n)])),
      boxShadow: {
        card: '0 1px 2px rgba(0, 0, 0, 0.04), 0 1px 3px rgba(0, 0, 0, 0.04)',
        modal: '0 4px 16px rgba(0, 0, 0, 0.08), 0 24px 64px rgba(0, 0, 0, 0.18)',
      },
      borderRadius: { xs: '2px' },
      transitionTimingFunction: { soft: 'cubic-bezier(0.32, 0.72, 0, 1)' },
      transitionDuration: { 150: '150ms', 200: '200ms', 300: '300ms' },
      keyframes: {
        'rec-dot': {
          '0%, 100%': { opacity: '1', transform: 'scale(1)' },
          '50%': { opacity: '0.55', transform: 'scale(0.85)' },
        },
        'fade-in': {
          from: { opacity: '0', transform: 'translateY(4px)' },
          to: { opacity: '1', transform: 'translateY(0)' },
        },
      },
      animation: {
        'rec-dot': 'rec-dot 1.6s ease-in-out infinite',
        'fade-in': 'fade-in 0.18s cubic-bezier(0.32, 0.72, 0, 1) both',
      },
      backdropBlur: { dialog: '4px' },
    },
  },
  plugins: [],
};
