// A duration as the dashboard's time limit and the exam's timer write it: hours with "h" when
// there are any, minutes with "m" when there are any, and seconds with "s" only when there are
// no minutes.
export function formatDuration(totalSeconds: number): string {
  const hours = Math.floor(totalSeconds / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours}h`);
  if (minutes > 0) parts.push(`${minutes}m`);
  else parts.push(`${seconds}s`);
  return parts.join(' ');
}
