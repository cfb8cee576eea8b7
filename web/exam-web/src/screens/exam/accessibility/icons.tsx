// The pictures of the tool buttons, drawn here so that they look the same whatever fonts the
// system has.

import type { ReactNode } from 'react';

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" fill="currentColor" aria-hidden focusable="false">
      {children}
    </svg>
  );
}

const WAVES = (
  <g fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
    <path d="M15.5 8.5a5 5 0 0 1 0 7" />
    <path d="M18 5.5a9 9 0 0 1 0 13" />
  </g>
);
const SPEAKER_BODY = <polygon points="3,9 7,9 12,5 12,19 7,15 3,15" />;

export const SpeakerIcon = () => (
  <Icon>
    {SPEAKER_BODY}
    {WAVES}
  </Icon>
);
export const MutedIcon = () => (
  <Icon>
    {SPEAKER_BODY}
    <path d="M16 9l6 6M22 9l-6 6" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
  </Icon>
);
export const PlayIcon = () => (
  <Icon>
    <polygon points="7,5 19,12 7,19" />
  </Icon>
);
export const PauseIcon = () => (
  <Icon>
    <rect x="6" y="5" width="4" height="14" />
    <rect x="14" y="5" width="4" height="14" />
  </Icon>
);
export const PreviousIcon = () => (
  <Icon>
    <rect x="5" y="6" width="2" height="12" />
    <polygon points="18,6 9,12 18,18" />
  </Icon>
);
export const NextIcon = () => (
  <Icon>
    <polygon points="6,6 15,12 6,18" />
    <rect x="17" y="6" width="2" height="12" />
  </Icon>
);
export const BackIcon = () => (
  <Icon>
    <polygon points="11,6 3,12 11,18" />
    <polygon points="20,6 12,12 20,18" />
  </Icon>
);
export const ForwardIcon = () => (
  <Icon>
    <polygon points="4,6 12,12 4,18" />
    <polygon points="13,6 21,12 13,18" />
  </Icon>
);
