import { useEffect, useState, useSyncExternalStore } from 'react';
import { UpdateChecker, type UpdateCheckState } from './updateCheck';

export interface UpdateCheck extends UpdateCheckState {
  checkNow(): Promise<void>;
  dismiss(): void;
}

// Each component that uses it has its own checker, schedule and dismissal.
export function useUpdateCheck(): UpdateCheck {
  const [checker] = useState(() => new UpdateChecker());
  useEffect(() => {
    checker.start();
    return () => checker.stop();
  }, [checker]);
  const state = useSyncExternalStore(checker.subscribe, checker.getState);
  return { ...state, checkNow: checker.checkNow, dismiss: checker.dismiss };
}
