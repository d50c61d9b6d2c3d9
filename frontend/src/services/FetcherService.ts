import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { UserData } from '../stores/AppStore';
import type { HttpService } from './HttpService';

@injectable()
export class FetcherService {
  constructor(@inject(TYPES.HttpService) private readonly http: HttpService) {}

  async fetchUserData(): Promise<UserData> {
    try {
      return await this.http.get<UserData>('user/info');
    } catch (err) {
      console.error('Error fetching user data:', err);
      throw err;
    }
  }
}
