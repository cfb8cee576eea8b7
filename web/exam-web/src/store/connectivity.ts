// The connection indicator: fed by the native side's pings, it counts answers and failures in a
// row so that one slow or lost ping does not flip it at once. The counts stop where they decide
// the status, so that a steady connection's pings change nothing and wake no part of the page.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { NetworkPing } from '../native/commands';

export type ConnectionStatus = 'STABLE' | 'UNSTABLE' | 'LOST';

export interface ConnectivityState {
  connectionStatus: ConnectionStatus;
  isOnline: boolean;
  successes: number;
  failures: number;
}

// A ping slower than this makes the connection unstable.
export const SLOW_PING_MS = 500;
// Fast answers in a row that make it stable, and failures in a row that make it lost.
export const STABLE_AFTER = 3;
export const LOST_AFTER = 6;

const initialState: ConnectivityState = { connectionStatus: 'UNSTABLE', isOnline: false, successes: 0, failures: 0 };

export const connectivitySlice = createSlice({
  name: 'connectivity',
  initialState,
  reducers: {
    pingReported: (state, { payload }: PayloadAction<NetworkPing>) => {
      const latency = payload.event === 'success' ? Number(payload.data?.latency_ms) : 0;
      if (latency) {
        state.isOnline = true;
        if (latency >= SLOW_PING_MS) {
          state.connectionStatus = 'UNSTABLE';
          state.successes = 0;
          state.failures = 0;
          return;
        }
        state.failures = 0;
        state.successes = Math.min(state.successes + 1, STABLE_AFTER);
        state.connectionStatus = state.successes >= STABLE_AFTER ? 'STABLE' : 'UNSTABLE';
        return;
      }
      state.isOnline = false;
      state.successes = 0;
      state.failures = Math.min(state.failures + 1, LOST_AFTER);
      state.connectionStatus = state.failures >= LOST_AFTER ? 'LOST' : 'UNSTABLE';
    },
  },
});

export const { pingReported } = connectivitySlice.actions;
