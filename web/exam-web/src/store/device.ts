import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { AvailableDisks, BatteryLevel } from '../native/commands';

export interface DeviceState {
  // The macOS permission checks; null until the first report.
  accessibility: boolean | null;
  automation: boolean | null;
  battery: BatteryLevel | null;
  // Removable disks by id, replaced with every report.
  disks: AvailableDisks;
}

const initialState: DeviceState = { accessibility: null, automation: null, battery: null, disks: {} };

export const deviceSlice = createSlice({
  name: 'device',
  initialState,
  reducers: {
    accessibilityChecked: (state, action: PayloadAction<boolean>) => {
      state.accessibility = action.payload;
    },
    automationChecked: (state, action: PayloadAction<boolean>) => {
      state.automation = action.payload;
    },
    batteryReported: (state, action: PayloadAction<BatteryLevel>) => {
      state.battery = action.payload;
    },
    disksReported: (state, action: PayloadAction<AvailableDisks>) => {
      state.disks = action.payload;
    },
  },
});

export const { accessibilityChecked, automationChecked, batteryReported, disksReported } = deviceSlice.actions;
